# The bash completion of start, loaded alone (without the bash-completion package), against
# a table of command lines: each case is the words typed, the last one under the cursor,
# and the replies expected, in order. Usage: bash bash_completion_test.bash start.bash
set -u
source "$1" || exit 1

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p docs/old data/applications
touch zqx-notes.txt data/applications/zqx-viewer.desktop
export XDG_DATA_HOME=$work/data XDG_DATA_DIRS=$work/none

failures=0
# expect "replies" word...: the replies, joined by blanks, for the words typed.
expect() {
    local expected=$1 got
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _start 2>/dev/null
    got="${COMPREPLY[*]}"
    if [[ $got != "$expected" ]]; then
        printf 'FAIL: %s\n    offered:  %s\n    expected: %s\n' "$*" "$got" "$expected"
        failures=$((failures + 1))
    fi
}

[[ $(complete -p start) == "complete -F _start start" ]] || { echo "FAIL: complete -p start"; failures=1; }

# Options, matched without regard to case, offered as start's usage text spells them.
expect "/min /max /machine" start /m
expect "/abovenormal" start /AB
expect "/ProgIDOpen" start /progid
expect '/\?' start '/?'
expect "" start /zz
# Values.
expect "x86 amd64 arm arm64" start /machine ''
expect "amd64 arm arm64" start /MACHINE A
expect "" start /node ''
expect "" start /affinity 3
expect "docs" start /d do
expect "/ddocs/" start /ddo
expect "/Ddocs/" start /Ddo
expect "$work/docs" start /unix "$work/do"
expect "zqx-viewer.desktop" start /ProgIDOpen zqx
# Values are consumed: what follows is an option or the target again.
expect "/min" start /machine arm64 /mi
expect "/min" start /node /max /mi
expect "/min" start /d /tmp /mi
expect "/min" start /dir /mi
# The title: the first argument that start sees beginning with a double quote.
expect "/min" start "'\"title\"'" /mi
expect "/min" start '\"title\"' /mi
expect "zqx-notes.txt" start "'\"a\"'" "'\"b\"'" zqx
# The target: programs and files; after it, the target's own arguments, never options.
expect "zqx-notes.txt" start /wait zqx
expect "zqx-notes.txt" start /b cat zqx
expect "" start cat /ma
expect "zqx-notes.txt" start /unix cat zqx
expect "zqx-notes.txt" start /exec zqx
expect "zqx-notes.txt" start /ProgIDOpen zqx-viewer.desktop zqx
expect "$work/docs" start /ProgIDOpen zqx-viewer.desktop "$work/do"
expect "$work/docs" start /exec "$work/do"
expect "zqx-notes.txt" start /ProgIDOpen zqx-viewer.desktop doc.txt zqx

exit $((failures > 0))
