#!/usr/bin/env bash
# Takes one picture with the Windows build's screenshot tool under Wine: the tool shows the window and
# writes its place into OUTPUT.area; this script photographs that part of the X screen with ImageMagick
# and removes the file, which lets the tool end. Runs inside a display (tests/run-with-display.sh).
#   tests/tools/windows_screenshot.sh screenshot_tool.exe STATE LANGUAGE OUTPUT.png
set -uo pipefail

tool=$1 state=$2 language=$3 output=$4
here="$(cd "$(dirname "$0")/.." && pwd)"
rm -f "$output" "$output.area"
"$here/run-with-wine.sh" "$tool" "$state" "$language" "Z:$output" &
tool_pid=$!
for _ in $(seq 1 1200); do
    [ -s "$output.area" ] && break
    kill -0 "$tool_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -s "$output.area" ]; then
    import -silent -window root -crop "$(tr -d '\r\n' <"$output.area")" +repage "png:$output"
    rm -f "$output.area"
fi
wait "$tool_pid"
