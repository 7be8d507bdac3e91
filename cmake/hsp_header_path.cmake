# Run by the install (install(SCRIPT)), before blowfish.as is installed on
# systems other than Windows: writes QUARNEL_HSP_COPY, the header
# QUARNEL_HSP_SOURCE with the Linux runtime's default plug-in path
# (/usr/lib/quarnel/blowfish.hpi, the Debian package's) replaced by the path
# this install puts the plug-in at: the install's prefix (as given to cmake
# --install --prefix, without DESTDIR) and QUARNEL_PLUGIN_DIR under it. So an
# installed header finds its own install's plug-in with nothing defined.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(path "${prefix}/${QUARNEL_PLUGIN_DIR}/blowfish.hpi")
# As an HSP string literal: \ and " escaped.
string(REPLACE "\\" "\\\\" path "${path}")
string(REPLACE "\"" "\\\"" path "${path}")
file(READ "${QUARNEL_HSP_SOURCE}" text)
set(default "#define global BLOWFISH_HPI \"/usr/lib/quarnel/blowfish.hpi\"")
string(FIND "${text}" "${default}" at)
if(at LESS 0)
  message(FATAL_ERROR "${QUARNEL_HSP_SOURCE} has no line ${default}")
endif()
string(REPLACE "${default}" "#define global BLOWFISH_HPI \"${path}\"" text "${text}")
file(WRITE "${QUARNEL_HSP_COPY}" "${text}")
