#!/bin/sh
# shift_jis.sh SOURCE OUTPUT: the UTF-8 text SOURCE written to OUTPUT as HSP
# for Windows reads its files (the compiler, the script editor and the help
# browser): Shift_JIS as code page 932 has it, with CR LF line ends. Fails,
# writing nothing, on a character that code page 932 lacks.
set -e
iconv -f UTF-8 -t CP932 "$1" > "$2.sjis"
LC_ALL=C awk '{ sub(/\r$/, ""); printf "%s\r\n", $0 }' "$2.sjis" > "$2.crlf"
rm -f "$2.sjis"
mv "$2.crlf" "$2"
