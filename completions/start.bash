# bash completion for start(1), Kelp's start command.
#
# start reads options until its target, and everything after the target belongs to the
# target, so the words before the cursor are scanned the way start scans its command line.
# Options begin with a slash and so look like absolute paths: the completion offers them
# without bash's filename handling (which would show "/min" as "min" and append "/" to a
# match that is a directory), and switches that handling on only for file names.

# /separate and /shared are accepted but do nothing, so they are not offered.
_start_options=(/d /b /i /min /max /low /normal /high /realtime /abovenormal /belownormal
    /node /affinity /machine /wait /unix /exec /ProgIDOpen '/?')

# The first character that start itself sees of a word as typed on the command line: a
# title is typed '"title"' or \"title\", so the shell quoting around it is looked through.
_start_first_char()
{
    local word=$1
    case $word in
        \\?*) word=${word:1} ;;
        \'*) word=${word:1} ;;
        \"\\\"*) word=${word:2} ;;
        \"*) word=${word:1} ;;
    esac
    REPLY=${word:0:1}
}

# Desktop file ids for /ProgIDOpen: the entries directly in each applications directory.
_start_desktop_ids()
{
    local dir file
    local IFS=:
    for dir in "${XDG_DATA_HOME:-$HOME/.local/share}" ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}; do
        for file in "$dir"/applications/*.desktop; do
            [[ -e $file ]] && printf '%s\n' "${file##*/}"
        done
    done
}

# Appends the names that compgen gives for its arguments to COMPREPLY, one a line, so that
# names with blanks or pattern characters stay as they are.
_start_add()
{
    mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen "$@")
}

_start_files()
{
    compopt -o filenames 2>/dev/null
    _start_add -f -- "$1"
}

# start matches option names without regard to case, so the completion does too.
_start_option_matches()
{
    local option
    for option in "${_start_options[@]}"; do
        [[ ${option,,} == "${1,,}"* ]] || continue
        # Escaped, so that the shell does not take /? for a pattern.
        [[ $option == '/?' ]] && option='/\?'
        COMPREPLY+=("$option")
    done
}

_start()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i=1 word title= expect= REPLY

    # Replay start's scan over the words before the cursor. expect says what word i is
    # taken as: the value of an option, a ProgID, or the target after /unix, /exec and
    # the ProgID of /ProgIDOpen. The scan stops at the target.
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        case $expect in
            target) break ;;
            progid) expect=target ;;
            value | dir) expect= ;;
            *)
                _start_first_char "$word"
                if [[ -z $title && $REPLY == '"' ]]; then
                    title=1
                elif [[ $REPLY != / ]]; then
                    break
                else
                    case ${word,,} in
                        /d) expect=dir ;;
                        /node | /affinity | /machine) expect=value ;;
                        /unix | /exec) expect=target ;;
                        /progidopen) expect=progid ;;
                    esac
                fi ;;
        esac
        ((i++))
    done

    COMPREPLY=()
    if ((i < COMP_CWORD)); then
        # Past the target: its own arguments, completed as for the target as a command.
        if declare -F _command_offset >/dev/null; then
            _command_offset "$i"
        else
            _start_files "$cur"
        fi
        return
    fi

    case $expect in
        dir)
            compopt -o filenames 2>/dev/null
            _start_add -d -- "$cur" ;;
        value)
            [[ ${COMP_WORDS[COMP_CWORD - 1],,} == /machine ]] &&
                _start_add -W 'x86 amd64 arm arm64' -- "${cur,,}" ;;
        progid)
            _start_add -W "$(_start_desktop_ids)" -- "$cur" ;;
        target)
            _start_files "$cur" ;;
        *)
            case $cur in
                /[dD]?*)
                    # The directory may follow /d directly. Not as file names: bash
                    # would show and quote them as names below a directory /d.
                    local dir dirs=()
                    compopt -o nospace 2>/dev/null
                    mapfile -t dirs < <(compgen -d -- "${cur:2}")
                    for dir in "${dirs[@]}"; do
                        printf -v dir '%q/' "$dir"
                        COMPREPLY+=("${cur:0:2}$dir")
                    done ;;
                /*)
                    _start_option_matches "$cur" ;;
                '')
                    _start_files "$cur" ;;
                *)
                    _start_add -c -- "$cur"
                    _start_files "$cur" ;;
            esac ;;
    esac
}

complete -F _start start
