#!/bin/sh
# quarnel at the prompt of an interactive shell with job control, driven
# through tmux: Ctrl-Z at the password prompt gives the shell its terminal
# back as it was; fg asks the question again, with the echo off again, and so
# does a second Ctrl-Z and fg at the same prompt; a job
# stopped at the prompt and then killed (kill %1) ends, rather than stop
# again on restoring the terminal from the background; the output named
# by -o is left as it was by the killed run; and a run with workers reading
# the terminal stops when moved to the background, and goes on after fg.
# Usage: job_control.sh QUARNEL
set -u
tool=$1
if ! command -v tmux >/dev/null 2>&1 || ! command -v bash >/dev/null 2>&1; then
    echo "SKIP: tmux or bash not found (Debian: tmux bash); they make the job-control shell"
    exit 77
fi
rm -rf job_control && mkdir job_control && cd job_control || exit 1
socket=quarnel-jobs-$$
tm() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tm kill-server >/dev/null 2>&1' EXIT

password=sesame
printf 'twenty bytes of text' > plain
"$tool" -p "$password" -f plain -o expected.bf </dev/null || { echo "FAIL: -p to make the expected cipher text"; exit 1; }
printf 'old' > kept

fail=0
# The first failure ends the test: each step after it would wait out its time-out.
failed() { echo "FAIL: $*"; echo "--- screen:"; tm capture-pane -p; echo "---"; exit 1; }
# count TEXT: how many lines of the screen show TEXT.
count() { tm capture-pane -p | grep -cF -- "$1"; }
# shows TEXT [N]: at least N (1) lines show TEXT within 60 s, however busy the
# machine: only a fault takes that long.
shows() {
    i=0
    while [ $i -lt 600 ]; do
        [ "$(count "$1")" -ge "${2:-1}" ] && return 0
        sleep 0.1 && i=$((i + 1))
    done
    return 1
}
# written FILE: FILE appears within 60 s (the shell has run the command).
written() {
    i=0
    while [ ! -s "$1" ] && [ $i -lt 600 ]; do sleep 0.1 && i=$((i + 1)); done
    [ -s "$1" ]
}
type_line() { tm send-keys -l -- "$1" && tm send-keys Enter; }
# cooked: within 60 s the terminal is in canonical mode (the shell's line
# editor has ended its line and handed the terminal on), so that keys typed
# now, Ctrl-D too, go to the command, not to the line editor.
cooked() {
    i=0
    while [ $i -lt 600 ]; do
        stty -F "$(tm display-message -p '#{pane_tty}')" -a 2>/dev/null | tr ' ;' '\n\n' | grep -qx icanon && return 0
        sleep 0.1 && i=$((i + 1))
    done
    return 1
}

tm new-session -d -x 120 -y 50 "env -i PATH=\"$PATH\" TERM=screen PS1='$ ' bash --norc --noprofile -i"
type_line "stty -g > before"
written before || failed "the shell does not answer"

# Ctrl-Z at the prompt, then fg.
type_line "'$tool' -f plain -o out.bf"
shows "Password:" || failed "no prompt"
tm send-keys C-z
shows "Stopped" || failed "Ctrl-Z did not stop the job"
type_line "stty -g > stopped"
written stopped || failed "the shell does not answer after Ctrl-Z"
cmp -s before stopped || failed "the terminal's settings differ while the job is stopped"
type_line "fg"
shows "Password:" 2 || failed "not asked again after fg"
# Ctrl-Z again at the same prompt, then fg: as the first time.
tm send-keys C-z
shows "Stopped" 2 || failed "a second Ctrl-Z did not stop the job"
type_line "stty -g > stopped2"
written stopped2 || failed "the shell does not answer after the second Ctrl-Z"
cmp -s before stopped2 || failed "the terminal's settings differ while the job is stopped again"
type_line "fg"
shows "Password:" 3 || failed "not asked again after the second fg"
type_line "$password"
shows "Verify password:" || failed "not asked to verify"
type_line "$password"
type_line "echo status \$? > status.txt"
written status.txt || failed "the run did not end"
[ "$(cat status.txt)" = "status 0" ] || failed "$(cat status.txt), not status 0"
[ "$(count "$password")" -eq 0 ] || failed "the password echoed after fg"
cmp -s expected.bf out.bf || failed "the cipher text differs"

# Ctrl-Z at the prompt, then kill %1: the job ends.
type_line "'$tool' -f plain -o kept"
shows "Password:" 4 || failed "no prompt for the second run"
tm send-keys C-z
shows "Stopped" 3 || failed "Ctrl-Z did not stop the second job"
type_line "kill %1"
# A job that stopped again stays stopped; one that ends may take a moment,
# looked for every fifth of a second for up to 60 s.
type_line "i=0; while [ \$i -lt 300 ]; do jobs -s > stopped.txt; [ -s stopped.txt ] || break; sleep 0.2; i=\$((i + 1)); done; jobs > jobs.txt; stty -g > killed"
i=0
while [ ! -s killed ] && [ $i -lt 900 ]; do sleep 0.1 && i=$((i + 1)); done
[ -s killed ] || failed "the shell does not answer after kill %1"
[ ! -s stopped.txt ] || failed "the job stopped again: $(cat stopped.txt)"
cmp -s before killed || failed "the terminal's settings differ after the job was killed"
[ "$(cat kept)" = old ] || failed "the killed run changed its output"

# Reading the terminal with workers, moved to the background: the read on the
# reader thread stops the job (SIGTTIN), as a read on the run's own thread
# does, where a thread that blocked the signal would have its read fail; fg
# and the rest of the input, and the run ends as a foreground one does. Five
# chunks are typed first, so that the workers have started and the reader
# thread waits at the terminal for the sixth.
awk 'BEGIN { for (i = 0; i < 5 * 65536 / 64; ++i) printf "%063d\n", i }' > typed
printf 'the end\n' > typed.tail
cat typed typed.tail > typed.all
"$tool" -p "$password" -f typed.all -o typed.expected </dev/null || failed "-p to make the expected cipher text"
tm load-buffer typed
type_line "clear"
sleep 0.5
type_line "'$tool' -p '$password' -j 8 -o typed.bf"
cooked || failed "the shell does not run the command"
tm paste-buffer
i=0
while [ "$(wc -c < typed.bf 2>/dev/null || echo 0)" -lt $((5 * 65536)) ] && [ $i -lt 600 ]; do sleep 0.1 && i=$((i + 1)); done
[ "$(wc -c < typed.bf)" -eq $((5 * 65536)) ] || failed "the five chunks typed are not through: $(wc -c < typed.bf)"
tm send-keys C-z
shows "Stopped" || failed "Ctrl-Z did not stop the run with workers"
type_line "bg"
type_line "i=0; while [ \$i -lt 300 ]; do jobs -s > bg.stopped; [ -s bg.stopped ] && break; sleep 0.2; i=\$((i + 1)); done; jobs > bg.jobs; echo answered > bg.answered"
written bg.answered || failed "the shell does not answer after bg"
[ -s bg.stopped ] || failed "the job did not stop reading the terminal in the background: $(cat bg.jobs)"
type_line "fg"
cooked || failed "the shell does not run fg"
type_line "the end"
tm send-keys C-d
type_line "echo status \$? > typed.status"
written typed.status || failed "the run with workers did not end"
[ "$(cat typed.status)" = "status 0" ] || failed "$(cat typed.status), not status 0, with workers"
cmp -s typed.expected typed.bf || failed "the cipher text typed with workers differs"

[ $fail -eq 0 ] && echo "job_control: every case passed"
exit $fail
