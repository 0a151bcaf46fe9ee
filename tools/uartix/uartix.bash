# bash completion for uartix: commands, each command's options, the ports
# `uartix list` shows (pseudo-terminals once a word starts with /dev/pts/),
# and files where a file is wanted.

_uartix_ports()
{
    local all=
    [[ $1 == /dev/pts/* ]] && all=--all
    uartix list $all 2>/dev/null | while read -r path _; do printf '%s\n' "$path"; done
}

_uartix()
{
    local cur prev command i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done

    local line="-b --baud -f --frame --flow --no-reset --force --config -h --help"
    local options
    case $command in
        '') options="-h --help --version"
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "list term send recv tap serve doctor udev-rule" -- "$cur"))
                return
            fi ;;
        list) options="-v --verbose --json -a --all -h --help" ;;
        term) options="$line --hex --log -e --local-echo -t --timestamp -m --map --reconnect --no-reconnect" ;;
        send) options="$line" ;;
        recv) options="$line --bytes --idle --duration -t --timestamp --pcap --modbus --frame-gap" ;;
        tap) options="$line --pcap --link" ;;
        serve) options="$line --listen --raw --max-clients --kick-old" ;;
        doctor|udev-rule) options="-h --help" ;;
        *) return ;;
    esac

    case $prev in
        --log|--config|--pcap|--link) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -b|--baud) COMPREPLY=($(compgen -W "9600 19200 38400 57600 115200 230400 460800 921600" -- "$cur")); return ;;
        -f|--frame) COMPREPLY=($(compgen -W "8N1 8E1 8O1 7E1 7O1 8N2" -- "$cur")); return ;;
        --flow) COMPREPLY=($(compgen -W "none hw sw" -- "$cur")); return ;;
        -m|--map) COMPREPLY=($(compgen -W "ICRNL IGNCR INLCR INLCRNL OCRNL OCRCRNL ONLCRNL ODELBS OLTU" -- "$cur")); return ;;
        --bytes|--idle|--duration|--frame-gap|--listen|--max-clients) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # The port, then for send the file.
    local words=0
    for ((i = i + 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --log|--config|-b|--baud|-f|--frame|--flow|-m|--map|--bytes|--idle|--duration|--pcap|--link|--frame-gap|--listen|--max-clients) ((i++)) ;;
            -*) ;;
            *) ((words++)) ;;
        esac
    done
    if [[ $command == send && $words -ge 1 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(_uartix_ports "$cur")" -- "$cur"))
    fi
}
complete -F _uartix uartix
