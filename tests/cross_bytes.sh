#!/bin/sh
# A cross-built quarnel (for Windows under Wine, for another machine under
# qemu-user) and the native one give the same cipher text, byte for byte, and
# each deciphers the other's, for data full of CR, LF, 0x1A, NUL and 0xFF:
# through -f/-o files and through standard input and output (pipes).
# Usage: cross_bytes.sh NATIVE_QUARNEL CROSS_QUARNEL EMULATOR...
# Run in a scratch folder: the cross-built program is given relative paths, as
# Wine would read an absolute Unix path as one on drive C:.
set -u
native=$1 cross=$2
shift 2
if [ ! -x "$native" ]; then
    echo "SKIP: no native quarnel at $native (build the release preset first)"
    exit 77
fi
rm -rf cross_bytes && mkdir cross_bytes && cd cross_bytes || exit 1

# Line ends, lone CRs and LFs, ^Z at and off block boundaries, NUL, 0xFF; 517
# bytes, so the last block is padded.
i=0
while [ $i -lt 47 ]; do
    printf '\r\n\032\000\377\r\r\n\n\032a' && i=$((i + 1))
done > plain
password='cr lf ^Z'
len=$(wc -c < plain)
{ cat plain; head -c $(( (8 - len % 8) % 8 )) /dev/zero; } > padded

fail=0
check() {  # check EXPECTED ACTUAL WHAT
    cmp -s "$1" "$2" || { echo "FAIL: $3 differs from $1"; fail=1; }
}
run() {  # run NAME PROGRAM...: encipher plain, by files and by pipes
    name=$1 && shift
    "$@" -p "$password" -f plain -o "$name.file.bf" || { echo "FAIL: $name -f/-o"; fail=1; }
    cat plain | "$@" -p "$password" | cat > "$name.pipe.bf" || { echo "FAIL: $name pipes"; fail=1; }
}
back() {  # back NAME CIPHER PROGRAM...: decipher CIPHER, by files and by pipes
    name=$1 cipher=$2 && shift 2
    "$@" -d -p "$password" -f "$cipher" -o "$name.file.out" || { echo "FAIL: $name -d -f/-o"; fail=1; }
    cat "$cipher" | "$@" -d -p "$password" | cat > "$name.pipe.out" || { echo "FAIL: $name -d pipes"; fail=1; }
    check padded "$name.file.out" "$name deciphering $cipher through files"
    check padded "$name.pipe.out" "$name deciphering $cipher through pipes"
}

run native "$native"
run cross "$@" "$cross"
[ "$(wc -c < native.file.bf)" -eq "$(wc -c < padded)" ] || { echo "FAIL: native cipher text length"; fail=1; }
for f in native.pipe.bf cross.file.bf cross.pipe.bf; do
    check native.file.bf "$f" "cipher text $f"
done
back native cross.file.bf "$native"
back cross native.file.bf "$@" "$cross"

[ $fail = 0 ] && echo "same cipher text from both builds, $len bytes in, through files and pipes"
exit $fail
