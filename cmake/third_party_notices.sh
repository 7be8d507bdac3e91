#!/bin/sh
# Writes the third-party notices of the Windows files to standard output. They
# link MinGW-w64's runtime (its start-up code, mingwex and the import library
# of the C runtime), winpthreads, libgcc and libstdc++ in statically; the
# notices of those parts come from the copyright files of the toolchain's own
# Debian packages:
# - from mingw-w64's machine-readable one (MINGW_COPYRIGHT): the paragraph of
#   all its files, those of mingw-w64-crt and of winpthreads (not those of
#   winpthreads' tests, nor of the profiling start-up, which only -pg links),
#   and the stand-alone texts of the licences they name;
# - from gcc's (GCC_COPYRIGHT): the copyright statement with the list of
#   runtime libraries under the GCC Runtime Library Exception, and the
#   exception's text.
# Fails when a file or a part of it is missing. CMakeLists.txt runs it when it
# configures a Windows build:
#   third_party_notices.sh MINGW_COPYRIGHT GCC_COPYRIGHT > THIRD-PARTY-NOTICES.txt
set -eu
mingw=$1 gcc=$2
for f in "$mingw" "$gcc"; do
  [ -f "$f" ] || { echo "$f not found" >&2; exit 1; }
done

cat <<HEAD
Third-party notices for quarnel.exe and blowfish.hpi

The Windows files are built with MinGW-w64's GCC and link these parts in
statically: MinGW-w64's runtime (its start-up code, mingwex and the import
library of the C runtime, msvcrt.dll), winpthreads, libgcc and libstdc++.
Their notices follow as Debian's packages of the toolchain give them
($mingw and $gcc).
quarnel itself is under the MIT licence: see LICENSE.


==== MinGW-w64 runtime and winpthreads ====

HEAD
awk '
  BEGIN { RS = ""; FS = "\n" }
  /^Files:/ {
    files = ""; linked = 0
    for (i = 1; i <= NF; i++) {
      if (i > 1 && $i !~ /^[ \t]/) break
      files = files " " $i
    }
    n = split(files, w, /[ \t]+/)
    for (j = 1; j <= n; j++) {
      if (w[j] == "*" && n <= 3) linked = 1
      if (w[j] ~ /^(mingw-w64-crt\/|mingw-w64-libraries\/winpthreads\/)/ &&
          w[j] !~ /^(mingw-w64-libraries\/winpthreads\/tests_pthread\/|mingw-w64-crt\/profile\/)/) linked = 1
    }
    if (!linked) next
    kept[++nkept] = $0
    if ($NF ~ /^License: /) {
      names = substr($NF, 10)
      m = split(names, l, / and | or /)
      for (j = 1; j <= m; j++) if (!(l[j] in wanted)) { wanted[l[j]] = 1; order[++nwanted] = l[j] }
    }
    next
  }
  /^License: / { name = substr($1, 10); text[name] = $0 }
  END {
    if (nkept == 0) { print "no paragraph of mingw-w64-crt or winpthreads" > "/dev/stderr"; exit 1 }
    for (i = 1; i <= nkept; i++) print kept[i] "\n"
    for (i = 1; i <= nwanted; i++) if (order[i] in text) print text[order[i]] "\n"
  }
' "$mingw"

section() {  # section FIRST NEXT: the lines from FIRST to the one before NEXT
  awk -v first="$1" -v next_="$2" '
    index($0, first) == 1 { on = 1 }
    on && index($0, next_) == 1 { done = 1; exit }
    on { print }
    END { if (!done) { print "no \"" first "\" ... \"" next_ "\"" > "/dev/stderr"; exit 1 } }
  ' "$gcc" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}
echo
echo "==== GCC: libgcc and libstdc++ ===="
echo
section "COPYRIGHT STATEMENTS AND LICENSING TERMS" "The libbacktrace library"
echo
section "GCC RUNTIME LIBRARY EXCEPTION" "libquadmath/"
echo
echo "The GNU General Public License, version 3: https://www.gnu.org/licenses/gpl-3.0.html"
