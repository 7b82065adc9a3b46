#!/usr/bin/env bash
# Opening a document by association: `start notes.txt` against `xdg-open` and `gio open` on
# the same fixture XDG folders (the machine's shared-mime-info globs, one editor entry whose
# program is /bin/true). Prints the mean wall time per launch of each. Report only.
#   bench/shell_open.sh path/to/start [runs]
set -euo pipefail
start=${1:?usage: $0 path/to/start [runs]}
runs=${2:-200}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/home/.config "$root"/home/.local/share "$root"/etc/xdg \
    "$root"/usr/share/applications "$root"/usr/share/mime "$root"/bin "$root"/work
cp /usr/share/mime/globs2 /usr/share/mime/aliases /usr/share/mime/subclasses "$root"/usr/share/mime/
ln -s /bin/true "$root"/bin/editor
printf '[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %%f\nMimeType=text/plain;\n' \
    >"$root"/usr/share/applications/editor.desktop
printf '[MIME Cache]\ntext/plain=editor.desktop;\n' >"$root"/usr/share/applications/mimeinfo.cache
printf '[Default Applications]\ntext/plain=editor.desktop\n' >"$root"/home/.config/mimeapps.list
echo hello >"$root"/work/notes.txt

run_env=(env -i HOME="$root"/home XDG_CONFIG_HOME="$root"/home/.config
    XDG_DATA_HOME="$root"/home/.local/share XDG_CONFIG_DIRS="$root"/etc/xdg
    XDG_DATA_DIRS="$root"/usr/share PATH="$root/bin:/usr/bin:/bin" LC_ALL=C.UTF-8
    GIO_USE_VFS=local)

measure() {
    local name=$1
    shift
    command -v "$1" >/dev/null 2>&1 || [ -x "$1" ] || { echo "$name: not installed"; return; }
    local t0 t1
    t0=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do
        (cd "$root"/work && "${run_env[@]}" "$@" notes.txt >/dev/null 2>&1) || true
    done
    t1=$(date +%s%N)
    echo "$name: $(((t1 - t0) / runs / 1000)) us per launch ($runs runs)"
}

measure "baseline (env + /bin/true)" /bin/true
measure "start /wait" "$start" /wait
measure "start" "$start"
measure "xdg-open" xdg-open
measure "gio open" gio open
