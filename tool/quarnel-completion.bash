# bash completion for quarnel, loaded by bash-completion: the options after
# "-" (or in an empty word), file names after -f, -o and -k, nothing after -p,
# whose argument is a password, and the processor count as a hint after -j.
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
            COMPREPLY=($(compgen -W "$(nproc 2>/dev/null)" -- "$cur"))
            return
            ;;
    esac
    if [[ -z $cur || $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-d -f -o -k -p -j -h -V --help --version' -- "$cur"))
    fi
} &&
    complete -F _quarnel quarnel
