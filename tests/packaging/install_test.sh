#!/usr/bin/env bash
# Installs the built program into a scratch folder (as a package build stages it) and checks that the
# desktop then knows *.ferrox and *.ferrolock files and names our program as their application.
#   tests/packaging/install_test.sh <build folder>
set -euo pipefail

build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
data="$stage$prefix/share"

fail() { echo "FAIL: $*" >&2; exit 1; }
for file in "$stage$prefix/bin/ferrolockui" "$data/applications/ferrolockui.desktop" \
            "$data/mime/packages/ferrolockui.xml" "$data/icons/hicolor/48x48/apps/ferrolockui.png" \
            "$data/ferrolockui/License.txt" "$stage/etc/pam.d/ferrolockui"; do
    [ -e "$file" ] || fail "not installed: ${file#"$stage"}"
done
grep -q '^Exec=ferrolockui %f$' "$data/applications/ferrolockui.desktop" || fail "desktop entry's Exec line"
grep -q '@include common-auth' "$stage/etc/pam.d/ferrolockui" || fail "PAM service file"

# What a package's scripts do after installing.
XDG_DATA_DIRS="$data" update-mime-database "$data/mime"
update-desktop-database "$data/applications"
desktop-file-validate "$data/applications/ferrolockui.desktop" || fail "desktop entry does not validate"

# Only the staged folders, so that the machine's own settings play no part.
export XDG_DATA_HOME="$stage/home-data" XDG_CONFIG_HOME="$stage/home-config" XDG_DATA_DIRS="$data"
export XDG_CONFIG_DIRS="$stage/etc/xdg" XDG_CURRENT_DESKTOP="" DE=generic
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# The type is asked the way file managers ask it: GIO over shared-mime-info. (xdg-mime without a desktop
# falls back to whatever of mimetype or file happens to be installed.) The files hold an encrypted
# file's bytes, since an empty file is taken for text whatever its name.
for name in "report.docx.ferrox" "Grüße €.ferrolock"; do
    head -c 4096 "$root/samples/welcome.txt.ferrox" >"$stage/$name"
    type=$(gio info --attributes=standard::content-type "$stage/$name" | sed -n 's/^ *standard::content-type: //p')
    [ "$type" = "application/x-ferrolock" ] || fail "type of $name: '$type'"
done
default=$(xdg-mime query default application/x-ferrolock)
[ "$default" = "ferrolockui.desktop" ] || fail "default application: '$default'"
echo "installed; *.ferrox opens with $default"
