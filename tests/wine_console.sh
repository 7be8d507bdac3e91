#!/bin/sh
# quarnel.exe at a console under Wine, driven through tmux: Wine gives a
# console program started on a Unix terminal a console on that terminal, and
# tmux types at it and reads its screen. The prompt shows on the console and
# not in the output, the typed password does not echo, the two answers must
# match, an empty answer, a character outside the code page and Ctrl-C end
# the run, the answers are wiped, -p asks nothing, and the
# cipher text is the one -p gives; the progress line shows for a slow run,
# leaves nothing of a longer line beside a shorter one and is cleared, and
# nothing is written when standard error is a file.
# Usage: QUARNEL_VERSION=X.Y.Z wine_console.sh WINDOWS_QUARNEL EMULATOR...
# Run in a scratch folder; the program is given relative paths.
set -u
windows=$1
shift
if ! command -v tmux >/dev/null 2>&1; then
    echo "SKIP: tmux not found (Debian: tmux); it drives the console"
    exit 77
fi
rm -rf wine_console && mkdir wine_console && cd wine_console || exit 1

# ./quarnel ARGS... runs the Windows program through the emulator; ./seam the
# seam build beside it (quarnel_seam.exe), which logs its wipes.
for script in quarnel seam; do
    program=$windows
    [ $script = seam ] && program=$(dirname "$windows")/quarnel_seam.exe
    {
        printf '#!/bin/sh\nexec'
        for a in "$@" "$program"; do printf " '%s'" "$a"; done
        printf ' "$@"\n'
    } > $script && chmod +x $script
done

# ./feed FLAG [FLAG2] writes 30 chunks of 64 KiB of zeros, one every tenth of
# a second; ./drain FLAG passes 30 such chunks on at that pace, then the rest.
# Each holds after the 15th chunk, the run then well past the second after
# which a progress line shows, until FLAG exists (at most 60 s), so that the
# test has seen the line before the run can end and clear it; the feed holds
# again after the 20th (1.25 MiB), until FLAG2 exists.
cat > feed <<'EOF'
#!/bin/sh
i=0
while [ $i -lt 30 ]; do
    head -c 65536 /dev/zero
    sleep 0.1 && i=$((i + 1))
    j=0 flag=
    [ $i = 15 ] && flag=$1
    [ $i = 20 ] && flag=${2:-$1}
    while [ -n "$flag" ] && [ ! -e "$flag" ] && [ $j -lt 600 ]; do sleep 0.1 && j=$((j + 1)); done
done
EOF
cat > drain <<'EOF'
#!/bin/sh
i=0
while [ $i -lt 30 ]; do
    dd bs=65536 count=1 iflag=fullblock status=none
    sleep 0.1 && i=$((i + 1))
    j=0
    while [ $i = 15 ] && [ ! -e "$1" ] && [ $j -lt 600 ]; do sleep 0.1 && j=$((j + 1)); done
done
cat
EOF
chmod +x feed drain

# One tmux server for each case, so that none meets the last one's shutdown.
socket=
tm() { tmux -L "$socket" -f /dev/null "$@"; }
sockets=
trap 'for socket in $sockets; do tm kill-server >/dev/null 2>&1; done' EXIT

password=sesame
printf 'twenty bytes of text' > plain
./quarnel -p "$password" -f plain -o expected.bf </dev/null || { echo "FAIL: -p to make the expected cipher text"; exit 1; }
./quarnel -d -p "$password" -f expected.bf -o expected.out </dev/null || exit 1

fail=0
# The first failure ends the test: each wait after it might last its time-out.
failed() { echo "FAIL: $name: $*"; echo "--- console:"; tm capture-pane -p; echo "---"; exit 1; }

# start NAME COMMAND: COMMAND in a new console of 100 x 12 (\$columns wide when set); its
# status in NAME.status.
start() {
    name=$1 && shift
    [ -n "$socket" ] && tm kill-server >/dev/null 2>&1
    socket=quarnel-wine-$$-$name
    sockets="$sockets $socket"
    rm -f "$name.status"
    tm new-session -d -x "${columns:-100}" -y 12 "$*; echo \$? > $name.status; sleep 600"
}
# shows TEXT: the console shows TEXT within 60 s. The whole test takes 25 s on
# two busy cores; only a fault takes that long.
shows() {
    i=0
    while [ $i -lt 600 ]; do
        tm capture-pane -p | grep -qF -- "$1" && return 0
        sleep 0.1 && i=$((i + 1))
    done
    return 1
}
# clears TEXT: the console shows no TEXT within 30 s (it draws what the
# program wrote in its own time).
clears() {
    i=0
    while [ $i -lt 300 ]; do
        tm capture-pane -p | grep -qF -- "$1" || return 0
        sleep 0.1 && i=$((i + 1))
    done
    failed "the console still shows '$1'"
}
# ends STATUS: the command ends within 60 s with STATUS.
ends() {
    i=0
    while [ ! -s "$name.status" ] && [ $i -lt 600 ]; do sleep 0.1 && i=$((i + 1)); done
    [ "$(cat "$name.status" 2>/dev/null)" = "$1" ] || failed "status $(cat "$name.status" 2>/dev/null), not $1"
}
type_line() { tm send-keys -l -- "$1" && tm send-keys Enter; }
never_shows() { ! tm capture-pane -p | grep -qF -- "$1" || failed "the console shows '$1'"; }
same() { cmp -s "$1" "$2" || failed "$2 differs from $1"; }
empty() { [ ! -s "$1" ] || failed "$1 is not empty: $(cat "$1")"; }
# Standard error is a text stream there: lines end in CR LF.
says() { [ "$(tr -d '\r' < "$1")" = "$2" ] || failed "$1 holds '$(cat "$1")', not '$2'"; }

# Enciphering asks twice; standard output carries only the data. (Wine's
# console reads the terminal through the program's standard input, so that
# one stays on the terminal here.)
start encipher "./quarnel -f plain > encipher.bf"
shows "Password:" || failed "no prompt"
type_line "$password"
shows "Verify password:" || failed "not asked again"
type_line "$password"
ends 0
never_shows "$password"
same expected.bf encipher.bf
never_shows "quarnel:"

# Deciphering asks once.
start decipher "./quarnel -d -f expected.bf -o decipher.out 2> decipher.err"
shows "Password:" || failed "no prompt"
type_line "$password"
ends 0
never_shows "Verify"
same expected.out decipher.out

# Refused answers leave an existing output as it was. The answers compare
# whole: differing in the last byte, one a prefix of the other, or past the
# eighth byte.
for refusal in differ last prefix eighth empty; do
    printf 'old' > $refusal.out
    start $refusal "./quarnel -f plain -o $refusal.out 2> $refusal.err"
    shows "Password:" || failed "no prompt"
    if [ $refusal != empty ]; then
        first=$password again=Sesame
        case $refusal in
            last) again=sesamf ;;
            prefix) again=sesam ;;
            eighth) first=abcdefgh-one again=abcdefgh-two ;;
        esac
        type_line "$first"
        shows "Verify password:" || failed "not asked again"
        type_line "$again"
        ends 1
        says $refusal.err "quarnel: the passwords differ"
    else
        type_line ""
        ends 1
        says empty.err "quarnel: empty password"
        never_shows "Verify"
    fi
    says $refusal.out old
done

# A character the ANSI code page cannot hold is refused as for -p.
printf 'old' > cyrillic.out
start cyrillic "./quarnel -f plain -o cyrillic.out 2> cyrillic.err"
shows "Password:" || failed "no prompt"
type_line "пароль"
ends 1
says cyrillic.err "quarnel: the password has characters that the ANSI code page cannot hold; give it with -k from a file"
never_shows "Verify"
says cyrillic.out old

# The answers are secrets: the seam build logs the size and the address of
# every wipe (a line each, in text mode), and
# both answers and wmain's key buffer (448 bytes each, three buffers of their
# own), the typed UTF-16 line (896), the console's reads (128) and, for each
# answer, its UTF-16 copy and the conversion back (12 bytes each for six
# letters) and its code-page copy (6) are there.
start wipes "QUARNEL_WIPE_LOG=wipes.txt ./seam -f plain -o wipes.bf"
shows "Password:" || failed "no prompt"
type_line "$password"
shows "Verify password:" || failed "not asked again"
type_line "$password"
ends 0
same expected.bf wipes.bf
for wipe in 896:2 128:2 12:4 6:2; do
    [ "$(tr -d '\r' < wipes.txt | grep -c "^${wipe%:*} ")" -ge "${wipe#*:}" ] ||
        failed "fewer than ${wipe#*:} wipes of ${wipe%:*} bytes: $(tr '\r\n' '  ' < wipes.txt)"
done
[ "$(tr -d '\r' < wipes.txt | awk '$1 == 448 { print $2 }' | sort -u | wc -l)" -ge 3 ] ||
    failed "fewer than 3 buffers of 448 bytes wiped: $(tr '\r\n' '  ' < wipes.txt)"

# Ctrl-C at the prompt ends the run as the system's handler would:
# STATUS_CONTROL_C_EXIT, 0xC000013A, of which a Unix status keeps 0x3A.
printf 'old' > interrupt.out
start interrupt "./quarnel -f plain -o interrupt.out 2> interrupt.err"
shows "Password:" || failed "no prompt"
tm send-keys -l -- "ses" && tm send-keys C-c
ends 58
empty interrupt.err
says interrupt.out old

# A password given asks nothing, console or not.
start argument "./quarnel -p $password -f plain -o argument.bf"
ends 0
never_shows "Password"
same expected.bf argument.bf

# Help and version at the console, through its wide interface, and nothing asked.
start help "./quarnel -o help.out -h"
shows "  -V, --version  show the version and exit" || failed "no help at the console"
ends 0
never_shows "Password"
[ ! -e help.out ] || failed "-h created the -o file"
start version "./quarnel --version"
shows "quarnel $QUARNEL_VERSION" || failed "no version at the console"
ends 0

# Progress: a slow stream, a chunk every tenth of a second for three seconds.
head -c $((30 * 65536)) /dev/zero > zeros
./quarnel -p "$password" -f zeros -o zeros.expected </dev/null || exit 1
start progress "./feed progress.seen progress.mib | ./quarnel -p $password > progress.bf"
shows "KiB/s" || failed "no progress line"
touch progress.seen
# The line as the console shows it, while the run goes on: nothing of a
# longer line is left beside a shorter one ("960.0 KiB, ..." and then
# "1.0 MiB, ...", which the feed holds on the console until it is seen).
shrank=0 left= i=0
while [ ! -s "$name.status" ] && [ $i -lt 1200 ]; do
    line=$(tm capture-pane -p | grep -F "/s" | head -n 1)
    case $line in *" MiB, "*) shrank=1 && touch progress.mib ;; esac
    if [ -n "$line" ] && ! printf '%s\n' "$line" | grep -qE '^[0-9.]+ (B|KiB|MiB), [0-9.]+ (B|KiB|MiB)/s *$'; then
        left=$line
    fi
    sleep 0.05 && i=$((i + 1))
done
[ -z "$left" ] || failed "something of a longer line left beside a shorter one: '$left'"
[ $shrank = 1 ] || failed "no line of MiB done seen, shorter than the KiB ones before it"
ends 0
clears "/s"
same zeros.expected progress.bf
# In a console 30 columns wide the line of a file, with its total, longer
# than that, is cut to 29 columns, and in one of 15 there is none. The output
# pipe is drained a chunk every tenth of a second, for three seconds (in 15
# columns nothing is waited for).
touch narrow15.seen
for width in 30 15; do
    columns=$width start narrow$width "./quarnel -p $password -f zeros | ./drain narrow$width.seen > narrow$width.bf"
    if [ $width = 30 ]; then
        shows " of 1.9 MiB" || failed "no progress line"
        touch narrow30.seen
        ends 0
        tm capture-pane -p | awk -v w=$width 'length($0) >= w { bad = 1 } END { exit bad }' ||
            failed "a line as wide as the console: the progress line wrapped"
    else
        # Looked for while the run goes on, as the end clears a line.
        seen=0 i=0
        while [ ! -s "$name.status" ] && [ $i -lt 1200 ]; do
            tm capture-pane -p | grep -qF "MiB" && seen=1
            sleep 0.05 && i=$((i + 1))
        done
        [ $seen = 0 ] || failed "a progress line in a console of $width columns"
        ends 0
    fi
    same zeros.expected narrow$width.bf
done
touch silent.seen
start silent "./feed silent.seen | ./quarnel -p $password > silent.bf 2> silent.err"
ends 0
empty silent.err
same zeros.expected silent.bf

[ $fail -eq 0 ] && echo "wine_console: every case passed"
exit $fail
