# The code every run of start executes first lies in one stretch of its image
# (cmake/start_layout.ld). The layout names the archive members it gathers: when a file is
# renamed or moved, its code silently goes back to the default place. This checks that the
# functions of the first steps of every run are still inside that stretch.
# Usage: image_layout_test.bash path/to/start
set -euo pipefail
start=$1
read -r road_start road_size < <(readelf -SW "$start" |
    awk '$2 == ".text.road" { print "0x" $4, "0x" $6 }')
if [[ -z "${road_start:-}" ]]; then
    echo "no .text.road section in $start"
    exit 1
fi
road_end=$((road_start + road_size))
status=0
# The entry, the launcher, the diagnostics, the core, the option comparison, the console and
# the string loader, one function of each; then what a launch adds (the file services, the
# binary type, creating, waiting, the job) and what a search adds.
symbols=$(nm -C --defined-only "$start")
for symbol in main wmain __kelp_dbg_get_channel_flags 'kelp::posix::from_unix(' \
    'CompareStringW(' 'WriteConsoleW(' 'LoadStringW(' 'kelp::posix::locate_file(' \
    'CreateFileW(' 'GetBinaryTypeW(' 'CreateProcessW(' 'WaitForSingleObject(' \
    'AssignProcessToJobObject(' 'FindFirstFileW(' \
    'kelp::posix::held_listing('; do
    address=$(awk -v s="$symbol" '$2 ~ /^[Tt]$/ && index($3, s) == 1 { print "0x" $1; exit }' \
        <<<"$symbols")
    if [[ -z "$address" ]]; then
        echo "$symbol: not in the image"
        status=1
    elif ((address < road_start || address >= road_end)); then
        printf "%s: at %s, outside .text.road (%#x-%#x)\n" "$symbol" "$address" "$road_start" "$road_end"
        status=1
    fi
done
exit $status
