#!/usr/bin/env bash
# Makes the Debian package quarnel_VERSION_ARCH.deb in OUT_DIR from a native
# build: the build's install under /usr, stripped, with the man page and the
# changelog gzipped, the licence as a machine-readable copyright file, and
# Depends worked out from the binaries by dpkg-shlibdeps. One commit gives the
# same bytes: every file takes the commit's time (SOURCE_DATE_EPOCH, else the
# commit date from git, else 1980-01-01), fixed modes whatever the umask,
# root as owner, and the names sorted (dpkg-deb). Prints the package's path.
# The `deb` target of the build runs it:
#   debian_package.sh SOURCE_DIR BUILD_DIR VERSION OUT_DIR
set -euo pipefail
source_dir=$1 build=$2 version=$3 out=$4
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture gzip; do
  command -v $tool >/dev/null || { echo "$tool not found (Debian: dpkg-dev)" >&2; exit 1; }
done
maintainer="The quarnel developers <quarnel@example.org>"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
doc=$root/usr/share/doc/quarnel
gzip -9n "$root/usr/share/man/man1/quarnel.1"

# The licence, in the machine-readable format: the copyright line and the
# text after it, each line indented, an empty one as " .".
rm "$doc/LICENSE"
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: quarnel"
  echo
  echo "Files: *"
  echo "Copyright: $(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE" | head -1)"
  echo "License: Expat"
  sed -n '/^Copyright /,$p' "$source_dir/LICENSE" | tail -n +2 | sed -e '1{/^$/d}' -e 's/^$/./' -e 's/^/ /'
} > "$doc/copyright"

# The kit's changelog in Debian's format: an entry for each "## [VERSION] -
# DATE" section, its headings and items as they are, wrapped at 79 columns.
# The newest entry carries the commit's time, the others their day.
awk -v who="$maintainer" -v newest="$(date -u -R -d "@$SOURCE_DATE_EPOCH")" '
  function flush(   n, i, w, line, prefix) {
    if (para == "") return
    n = split(para, w, " "); line = first
    for (i = 1; i <= n; i++) {
      if (length(line) + length(w[i]) + 1 > 79 && line != first && line != rest) { print line; line = rest }
      line = line (line == first || line == rest ? "" : " ") w[i]
    }
    print line; para = ""
  }
  function close_entry() { flush(); if (open) { printf "\n -- %s  %s\n\n", who, date; open = 0 } }
  /^## \[/ {
    close_entry()
    v = $2; gsub(/[][]/, "", v)
    if (entries++ == 0) date = newest
    else { cmd = "date -u -R -d " $4; cmd | getline date; close(cmd) }
    printf "quarnel (%s) unstable; urgency=medium\n", v; open = 1; next
  }
  !open || /^\[/ { next }
  /^### / { flush(); sub(/^### /, ""); printf "\n  [ %s ]\n", $0; next }
  /^- / { flush(); sub(/^- /, ""); para = $0; first = "  * "; rest = "    "; next }
  /^  / && para != "" { para = para " " $0; next }
  /^$/ { flush(); next }
  { flush(); print ""; para = $0; first = "  "; rest = "  " }
  END { close_entry() }
' "$source_dir/CHANGELOG.md" > "$doc/changelog"
gzip -9n "$doc/changelog"

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
mkdir -p "$work/debian" "$root/DEBIAN"
printf 'Source: quarnel\n\nPackage: quarnel\nArchitecture: any\n' > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e root/usr/bin/quarnel -e root/usr/lib/quarnel/blowfish.hpi 2>/dev/null |
          sed -n 's/^shlibs:Depends=//p')
size=$(find "$root" -type f -printf '%s\n' | awk '{ k += int(($1 + 1023) / 1024) } END { print k }')
cat > "$root/DEBIAN/control" <<CONTROL
Package: quarnel
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: utils
Priority: optional
Description: password-based Blowfish file encryption tool and host plug-in
 quarnel enciphers or deciphers a file or a stream with a password, with the
 Blowfish block cipher in 8-byte blocks (electronic-codebook mode, with no
 header), and asks for the password at the terminal when none is given.
 .
 The package also holds blowfish.hpi, a plug-in that host applications load
 at run time to encipher memory buffers into the same cipher text, with its C
 header and a sample host, the man page and bash completion.
CONTROL
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$root/DEBIAN/md5sums"

find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
chmod 755 "$root/usr/bin/quarnel"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb=$out/quarnel_${version}_${arch}.deb
mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
