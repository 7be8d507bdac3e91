# bash completion for quarnel, loaded by bash-completion: the options after
# "-" (or in an empty word), file names after -f, -o and -k, nothing after -p,
# whose argument is a password, and the processor count as a hint after -j
# (at most 64, the most it takes).
_quarnel()
{
    local cur prev words cword
    _init_completion || return
    case $prev in
        -f | -o | -k)
            _filedir
            return
            ;;
        -p)
            return
            ;;
        -j)
            # At most 64, the most -j takes.
            local count
            count=$(nproc 2>/dev/null)
            [[ $count =~ ^[0-9]+$ ]] && ((count > 64)) && count=64
            COMPREPLY=($(compgen -W "$count" -- "$cur"))
            return
            ;;
    esac
    if [[ -z $cur || $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-d -f -o -k -p -j -h -V --help --version' -- "$cur"))
    fi
} &&
    complete -F _quarnel quarnel
