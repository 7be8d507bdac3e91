#!/usr/bin/env bash
# The bash completion of quarnel, sourced with bash-completion as an
# interactive shell loads it: the options after "-", file names after -f, -o
# and -k, and nothing after -p, in a folder that holds files to offer.
# Usage: completion.sh COMPLETION_FILE   (run in a scratch folder)
set -u
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
    echo "SKIP: $helpers not found (Debian: bash-completion)"
    exit 77
fi
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
rm -rf completion && mkdir completion && cd completion || exit 1
touch report.pdf report.pdf.bf key.txt
# bash-completion wants an interactive shell's settings.
. "$helpers"
. "$completion"

fail=0
# offers "WORDS ON THE LINE" "EXPECTED SORTED REPLY"
offers() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<< "$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quarnel quarnel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [ "$got" != "$2" ]; then
        echo "FAIL: '$1' offers '$got', not '$2'"
        fail=1
    fi
}

offers "quarnel -" "--help --version -V -d -f -h -j -k -o -p"
offers "quarnel -d --v" "--version"
for option in -f -o -k; do
    offers "quarnel -d $option rep" "report.pdf report.pdf.bf"
done
offers "quarnel -k key.txt -f " "key.txt report.pdf report.pdf.bf"
offers "quarnel -p " ""
offers "quarnel -p rep" ""
offers "quarnel -j rep" ""
# After -j the processor count, but never more than -j takes.
nproc() { echo 8; }
offers "quarnel -j " "8"
nproc() { echo 96; }
offers "quarnel -j " "64"
offers "quarnel -j 6" "64"
unset -f nproc
[ $fail -eq 0 ] && echo "completion: every case passed"
exit $fail
