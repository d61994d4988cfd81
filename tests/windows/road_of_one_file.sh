#!/usr/bin/env bash
# The road of one file on Windows, under Wine, end to end: the setup program installs silently into a
# private prefix; a recorder stands in for the application of *.txt files; the installed program is
# started with an encrypted file, its password is typed into its window (wx windows under Wine are X
# windows, so xdotool reaches them); the recorder receives the plain copy's path; a save into the copy
# is written back into the original (checked with the Linux build's flvxtool); a second start with
# another file of the same key hands it over to the first instance through DDE and ends, and the first
# opens it without a prompt; the end of the session reaches that instance, which has no window left;
# started again, the instance still runs with a copy that holds a fresh save when the uninstaller
# starts: the uninstaller has it end first (`ferrolockui.exe --quit`), so that the save is written
# back, then removes the program, its shortcut and its file types and leaves the
# user's data.
#   tests/windows/road_of_one_file.sh SETUP.exe open_recorder.exe LINUX_FLVXTOOL
# Runs under a display of its own (CTest starts it through run-with-display.sh).
set -uo pipefail

setup=$1
recorder=$2
linux_tool=$3
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
password="Road-Of-One-File-2026"
program_dir="$WINEPREFIX/drive_c/Program Files/tarvex/Vix Reader"
title="tarvex Ferrolock Vix Reader"

# FL_KEEP_ROAD=1 keeps the prefix (and the program's log below it) for a look after a failure.
cleanup() {
    "$wineserver" -k 2>/dev/null
    if [ "${FL_KEEP_ROAD:-}" = "1" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    [ -f "$work/program.log" ] && tail -n 20 "$work/program.log"
    local log
    log=$(find "$WINEPREFIX/drive_c/users" -path '*/Vix Reader/Logs/flvx.log' 2>/dev/null | head -n 1)
    [ -n "$log" ] && { echo "--- the program's log:"; tail -n 30 "$log"; }
    exit 1
}
step() { echo "--- $*"; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.5
    done
}

step "a private Wine prefix"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

step "silent install"
"$wine" "$setup" /S >/dev/null 2>&1
"$wineserver" -w
[ -f "$program_dir/ferrolockui.exe" ] || fail "the program was not installed into Program Files"
[ -f "$program_dir/License.txt" ] || fail "the documents were not installed beside the program"
for library in wxWidgets Botan log4cplus SQLite3MultipleCiphers zlib libpng MinGW-w64 GCC-runtime; do
    [ -s "$program_dir/licenses/$library.txt" ] || fail "the licence of $library was not installed"
    grep -qF "licenses\\$library.txt" "$program_dir/License.txt" || fail "License.txt does not name $library's licence"
done
"$wine" reg query 'HKCR\tarvex.Ferrolock.Vix.Reader.File' /ve 2>/dev/null | tr -d '\r' | grep -qF 'Vix Reader encrypted file' ||
    fail "the file type has no name of its own"
"$wine" reg query 'HKCR\tarvex.Ferrolock.Vix.Reader.File\DefaultIcon' /ve 2>/dev/null | tr -d '\r' |
    grep -qF 'Vix Reader\document.ico' || fail "encrypted files do not show the document icon"
[ -f "$program_dir/document.ico" ] || fail "the document icon was not installed"
"$wine" reg query 'HKCR\tarvex.Ferrolock.Vix.Reader.File\shell\open\command' /ve 2>/dev/null | tr -d '\r' |
    grep -qF '"C:\Program Files\tarvex\Vix Reader\ferrolockui.exe" "%1"' ||
    fail "the open command of encrypted files is not registered"
shortcut() { find "$WINEPREFIX/drive_c" -name 'tarvex Ferrolock Vix Reader.lnk' 2>/dev/null | head -n 1; }
[ -n "$(shortcut)" ] || fail "the start-menu shortcut was not made"
for extension in .ferrox .ferrolock; do
    "$wine" reg query "HKCR\\$extension" /ve 2>/dev/null | tr -d '\r' | grep -q 'tarvex.Ferrolock.Vix.Reader.File' ||
        fail "$extension is not registered"
done

step "a recorder as the application of *.txt"
mkdir -p "$WINEPREFIX/drive_c/recorder"
cp "$recorder" "$WINEPREFIX/drive_c/recorder/open_recorder.exe"
"$wine" reg add 'HKCR\.txt' /ve /d fltest.recorder /f >/dev/null 2>&1
"$wine" reg add 'HKCR\fltest.recorder\shell\open\command' /ve /d '"C:\recorder\open_recorder.exe" "%1"' /f >/dev/null 2>&1
"$wineserver" -w
recorded="$WINEPREFIX/drive_c/recorder/recorded.txt"

step "two encrypted files of one key"
# The second is a copy of the first under another name: each encryption with a password draws a salt
# of its own, so only a copy shares the key that the first open stores.
mkdir -p "$WINEPREFIX/drive_c/docs"
printf 'Quarterly figures: 4711\n' >"$work/first.txt"
"$linux_tool" encrypt --password "$password" --argon2 1024,1,1 "$work/first.txt" \
    "$WINEPREFIX/drive_c/docs/first.txt.ferrox" >/dev/null || fail "flvxtool could not encrypt first.txt"
cp "$WINEPREFIX/drive_c/docs/first.txt.ferrox" "$WINEPREFIX/drive_c/docs/second.txt.ferrox"
cp "$work/first.txt" "$work/second.txt"

# Verbose logging: the log then tells which requests the program received.
"$wine" reg add 'HKCU\SOFTWARE\tarvex\Ferrolock\Vix Reader' /v VerboseLogging /t REG_DWORD /d 1 /f >/dev/null 2>&1

step "start the installed program with the first file and type the password"
"$wine" "C:\\Program Files\\tarvex\\Vix Reader\\ferrolockui.exe" 'C:\docs\first.txt.ferrox' >"$work/program.log" 2>&1 &
first=$!
window=""
find_window() { window=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1); [ -n "$window" ]; }
wait_for 60 find_window || fail "no window titled '$title' appeared"
sleep 1
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool type --delay 30 "$password"
xdotool key Return

step "the recorder receives the plain copy"
wait_for 60 test -s "$recorded" || fail "the plain copy was not opened with the application of *.txt"
copy_windows=$(head -n 1 "$recorded")
copy=$(WINEDEBUG=-all "$wine" winepath -u "$copy_windows" 2>/dev/null | tr -d '\r')
[ -f "$copy" ] || fail "the recorded path '$copy_windows' is not a file"
cmp -s "$copy" "$work/first.txt" || fail "the plain copy does not hold the original's text"
case $copy_windows in
    *"\\AppData\\Local\\tarvex\\Ferrolock\\Vix Reader\\Temp\\"*) ;;
    *) fail "the plain copy '$copy_windows' is not in the product's Temp folder" ;;
esac

step "a save into the copy is written back into the original"
printf 'Quarterly figures: 4711\nRevised: 4712\n' >"$work/saved.txt"
cp "$work/saved.txt" "$copy"
written_back() {
    "$linux_tool" decrypt --password "$password" "$WINEPREFIX/drive_c/docs/first.txt.ferrox" "$work/check.txt" \
        >/dev/null 2>&1 && cmp -s "$work/check.txt" "$work/saved.txt"
}
wait_for 60 written_back || fail "the save was not written back into the original"

step "a second start hands its file over to the first instance and ends"
"$wine" "C:\\Program Files\\tarvex\\Vix Reader\\ferrolockui.exe" 'C:\docs\second.txt.ferrox' >"$work/second.log" 2>&1 &
second=$!
ended() { ! kill -0 "$second" 2>/dev/null; }
wait_for 60 ended || fail "the second start did not end"
second_opened() { [ "$(wc -l <"$recorded")" -ge 2 ]; }
wait_for 60 second_opened || fail "the first instance did not open the second file"
second_copy=$(WINEDEBUG=-all "$wine" winepath -u "$(sed -n 2p "$recorded")" 2>/dev/null | tr -d '\r')
cmp -s "$second_copy" "$work/second.txt" || fail "the second plain copy does not hold its original's text"

step "the end of the session ends the background instance through its own exit"
# It has no window left: only the hidden session window hears the end of the session.
"$wine" wineboot --end-session >/dev/null 2>&1
log=$(find "$WINEPREFIX/drive_c/users" -path '*/Vix Reader/Logs/flvx.log' | head -n 1)
exit_requested() { grep -q 'UI Controller.*Notification received. Subject: 0\b' "$log"; }
wait_for 30 exit_requested || fail "the end of the session did not reach the program"

first_ended() { ! kill -0 "$first" 2>/dev/null; }
wait_for 30 first_ended || fail "the background instance did not end with the session"

step "started again, the instance watches a copy with a fresh save"
# The key is stored: no prompt.
"$wine" "C:\\Program Files\\tarvex\\Vix Reader\\ferrolockui.exe" 'C:\docs\first.txt.ferrox' >"$work/again.log" 2>&1 &
again=$!
third_opened() { [ "$(wc -l <"$recorded")" -ge 3 ]; }
wait_for 60 third_opened || fail "the program started again did not open the file"
third_copy=$(WINEDEBUG=-all "$wine" winepath -u "$(sed -n 3p "$recorded")" 2>/dev/null | tr -d '\r')
[ -f "$third_copy" ] || fail "the copy of the new start is not a file"
printf 'Saved just before the uninstall\n' >"$work/last-save.txt"
cp "$work/last-save.txt" "$third_copy"

step "the uninstaller ends the running instance first, which writes the save back"
# The uninstaller runs on as a copy of itself: the files' going tells when it is done.
"$wine" "C:\\Program Files\\tarvex\\Vix Reader\\uninstall.exe" /S >/dev/null 2>&1
uninstalled() { [ ! -e "$program_dir" ]; }
wait_for 60 uninstalled || fail "the uninstaller left the program's folder while the program ran"
again_ended() { ! kill -0 "$again" 2>/dev/null; }
wait_for 10 again_ended || fail "the program still runs after the uninstall"
"$linux_tool" decrypt --password "$password" "$WINEPREFIX/drive_c/docs/first.txt.ferrox" "$work/check.txt" \
    >/dev/null 2>&1 && cmp -s "$work/check.txt" "$work/last-save.txt" ||
    fail "the last save was not written back before the program ended"

step "uninstall"
"$wineserver" -w
[ ! -e "$program_dir/ferrolockui.exe" ] || fail "the uninstaller left the program"
"$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarvex.Ferrolock.Vix.Reader' >/dev/null 2>&1 &&
    fail "the uninstaller left its entry in the list of installed programs"
"$wine" reg query 'HKCR\.ferrox' >/dev/null 2>&1 && fail "the uninstaller left the .ferrox type"
[ -z "$(shortcut)" ] || fail "the uninstaller left the start-menu shortcut"
data=$(find "$WINEPREFIX/drive_c/users" -path '*/AppData/Local/tarvex/Ferrolock/Vix Reader/Config/config.dat' | head -n 1)
[ -n "$data" ] || fail "the user's settings database is gone after the uninstall"
echo "the road of one file passed"
