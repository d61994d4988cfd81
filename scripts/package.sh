#!/usr/bin/env bash
# Builds the Debian package vix-reader_<version>_amd64.deb and checks it with lintian.
#   scripts/package.sh [OUTPUT FOLDER]     (default: build-deb/, which also holds the build tree)
# The program is built in build-deb/ with Debian's hardening flags, installed into a staging folder as
# `cmake --install` lays it out under /usr, and packed with dpkg-deb. Depends comes from the shared
# libraries the program links (dpkg-shlibdeps). There are no maintainer scripts: the desktop's caches
# (file types, applications, icons, manual pages) are refreshed by the triggers of the packages that own
# them (shared-mime-info, desktop-file-utils, the icon theme, man-db).
set -euo pipefail
source "$(dirname "$0")/common.sh"

PACKAGE=vix-reader
MAINTAINER=${FL_DEB_MAINTAINER:-"tarvex GmbH <vix-reader@tarvex.com>"}

fl_install_packages

build="$FL_ROOT/build-deb"
out=${1:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One commit always gives the same package: its time stamps are the commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$FL_ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    SOURCE_DATE_EPOCH=$(git -C "$FL_ROOT" log -1 --format=%ct)
    export SOURCE_DATE_EPOCH
fi

# Debian's compiler and linker flags: fortified functions, stack protector, read-only relocations,
# immediate binding. CMake reads them from the environment when it first configures a tree.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
fl_log "building the program in $build"
fl_fetch_sources
cmake -S "$FL_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DFL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target ferrolockui manpage

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$out/${PACKAGE}_${version}_${arch}.deb"

# dpkg-shlibdeps looks for the package's name in debian/control and for its files in debian/<package>.
stage="$work/debian/$PACKAGE"
mkdir -p "$stage"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PACKAGE" "$PACKAGE" >"$work/debian/control"
DESTDIR="$stage" cmake --install "$build" >/dev/null
# What the debugger needs stays in the build tree; the package carries the stripped program.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/ferrolockui"

doc="$stage/usr/share/doc/$PACKAGE"
install -d -m 0755 "$doc"
# The program's licence and the third-party notices; the wxWidgets licence it names is the LGPL with an
# exception, whose text Debian keeps once for all packages.
{
    cat "$FL_ROOT/packaging/docs/License.txt"
    printf '\nOn Debian systems, the complete text of the GNU Library General Public License version 2\n'
    printf 'can be found in /usr/share/common-licenses/LGPL-2.\n'
} >"$doc/copyright"
chmod 0644 "$doc/copyright"
# Notes for lintian on what is meant (see packaging/linux/lintian-overrides).
install -D -m 0644 "$FL_ROOT/packaging/linux/lintian-overrides" "$stage/usr/share/lintian/overrides/$PACKAGE"
changelog_date=$(date -u -R -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
cat >"$work/changelog" <<CHANGELOG
$PACKAGE ($version) stable; urgency=medium

  * Release $version.

 -- $MAINTAINER  $changelog_date
CHANGELOG
gzip -9n -c "$work/changelog" >"$doc/changelog.gz"

# Everyone may read and run what the package installs; only root may change it.
chmod -R u+rwX,go+rX,go-w "$stage"

# The libraries' packages, as dpkg-shlibdeps finds them for the program's NEEDED entries (it knows the
# package's root by its DEBIAN folder).
install -d -m 0755 "$stage/DEBIAN"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "$stage/usr/bin/ferrolockui" | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
# xdg-open opens the decrypted copy with the desktop's application.
cat >"$stage/DEBIAN/control" <<CONTROL
Package: $PACKAGE
Version: $version
Architecture: $arch
Maintainer: $MAINTAINER
Installed-Size: $installed_size
Depends: $shlibs, xdg-utils
Section: utils
Priority: optional
Description: open password-protected Ferrolock files and keep changes encrypted
 Vix Reader opens files encrypted by the Ferrolock products (*.ferrox,
 *.ferrolock). It decrypts a file into a private folder that only the user's
 account can open, opens the plain copy with the application the desktop
 associates with it, watches the copy and encrypts every save back into the
 original.
 .
 Keys derived from passwords are remembered in an encrypted per-user database,
 so later files open without a prompt; a stored password is shown only after
 the user's login password has been confirmed through PAM. It is the Reader
 edition: it never encrypts plain files.
CONTROL
# Files under /etc belong to the administrator once installed: dpkg keeps their changes on upgrades.
(cd "$stage" && find etc -type f -printf '/%p\n' | sort) >"$stage/DEBIAN/conffiles"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/"*

# What software centres and desktops read must be valid before it ships.
appstreamcli validate --no-net "$stage"/usr/share/metainfo/*.metainfo.xml
desktop-file-validate "$stage/usr/share/applications/ferrolockui.desktop"

dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
fl_log "built $deb"
# Errors stop the build; warnings and notes are shown.
lintian --fail-on error --display-info "$deb" >&2
echo "$deb"
