#!/usr/bin/env bash
# Builds the Debian package, installs it into this machine with apt-get, checks that the desktop opens
# *.ferrox files with the program and that the installed program starts and shows its window, then
# purges it and checks that nothing of it is left.
#   tests/packaging/package_test.sh
# It changes the real system, so it runs only as root and only in CI (CI set) or when asked
# (FL_PACKAGE_TEST=1); otherwise it is skipped (exit 77).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ] || { [ -z "${CI:-}" ] && [ -z "${FL_PACKAGE_TEST:-}" ]; }; then
    echo "SKIPPED: this test installs and removes the package vix-reader on this machine; it runs as root" \
         "in CI (CI set) or with FL_PACKAGE_TEST=1" >&2
    exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
installed=""
cleanup() {
    [ -n "$installed" ] && apt-get purge -y -qq vix-reader >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive

scripts_out=$("$root/scripts/package.sh" "$work/out")
deb=$(printf '%s\n' "$scripts_out" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh named no package: '$deb'"
version=$(sed -n 's/^project([^ ]* VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")
[ "$(basename "$deb")" = "vix-reader_${version}_$(dpkg --print-architecture).deb" ] || fail "package's name: $deb"

# Depends comes from the libraries the program links.
depends=$(dpkg-deb --field "$deb" Depends)
for library in libwxgtk3.2 libbotan-2 liblog4cplus libpam0g libc6 xdg-utils; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

installed=yes
apt-get install -y -qq "$deb" >/dev/null || fail "apt-get install $deb"
dpkg -L vix-reader | sort >"$work/files"
for file in /usr/bin/ferrolockui /usr/share/applications/ferrolockui.desktop /usr/share/mime/packages/ferrolockui.xml \
            /usr/share/icons/hicolor/256x256/apps/ferrolockui.png /usr/share/metainfo/com.tarvex.vixreader.metainfo.xml \
            /usr/share/man/man1/ferrolockui.1.gz /usr/share/ferrolockui/License.txt /etc/pam.d/ferrolockui \
            /usr/share/doc/vix-reader/copyright; do
    grep -qxF "$file" "$work/files" || fail "not in the package: $file"
    [ -e "$file" ] || fail "not installed: $file"
done

# The machine's own desktop settings, as a new user sees them: the package's triggers have refreshed
# the shared caches, and the type is asked the way file managers ask it (GIO over shared-mime-info).
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
export XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CURRENT_DESKTOP="" DE=generic
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
sample="$work/welcome.txt.ferrox"
cp "$root/samples/welcome.txt.ferrox" "$sample"
type=$(gio info --attributes=standard::content-type "$sample" | sed -n 's/^ *standard::content-type: //p')
[ "$type" = "application/x-ferrolock" ] || fail "type of the sample: '$type'"
default=$(xdg-mime query default application/x-ferrolock)
[ "$default" = "ferrolockui.desktop" ] || fail "default application: '$default'"

# The installed program with the sample: no key is stored, so it shows its window asking for the
# password. It is ended by signal once the window is seen.
cat >"$work/start.sh" <<'START'
#!/usr/bin/env bash
set -u
/usr/bin/ferrolockui "$1" >"$2" 2>&1 &
program=$!
for _ in $(seq 300); do
    if xdotool search --onlyvisible --name "Vix Reader" >/dev/null 2>&1; then
        kill -TERM "$program"
        wait "$program"
        exit 0
    fi
    kill -0 "$program" 2>/dev/null || { echo "the program ended before showing a window" >&2; exit 1; }
    sleep 0.1
done
kill -KILL "$program"
echo "no window within 30 s" >&2
exit 1
START
chmod +x "$work/start.sh"
FL_DISPLAY_TIMEOUT=60 "$root/tests/run-with-display.sh" "$work/start.sh" "$sample" "$work/program.log" \
    || { cat "$work/program.log" >&2; fail "the installed program did not show its window"; }
cmp -s "$sample" "$root/samples/welcome.txt.ferrox" || fail "the sample changed without a password"

installed=""
apt-get purge -y -qq vix-reader >/dev/null || fail "apt-get purge vix-reader"
dpkg-query -W -f='${Status}' vix-reader 2>/dev/null | grep -q installed && fail "still installed after purge"
# Every file the package had is gone; a folder may stay only where another package owns it too.
while read -r path; do
    [ "$path" = "/." ] && continue
    if [ -d "$path" ] && [ ! -L "$path" ]; then
        dpkg -S "$path" >/dev/null 2>&1 || fail "folder left behind: $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "file left behind: $path"
    fi
done <"$work/files"
# The caches the triggers built forget the type and the application again.
[ ! -e /usr/share/mime/application/x-ferrolock.xml ] || fail "the MIME cache still knows application/x-ferrolock"
! grep -qs ferrolockui.desktop /usr/share/applications/mimeinfo.cache || fail "mimeinfo.cache still names ferrolockui.desktop"
echo "$(basename "$deb") installed, opened the sample and was purged"
