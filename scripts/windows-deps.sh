#!/usr/bin/env bash
# Builds the static MinGW-w64 libraries the Windows program links, from Debian's source packages:
# libpng, wxWidgets (MSW), Botan, log4cplus and GoogleTest. zlib and the Boost headers come from
# Debian's binary packages (scripts/packages.txt); SQLite3 Multiple Ciphers is compiled by the
# project's own build, as on Linux.
#
#   scripts/windows-deps.sh          builds what is missing and prints the prefix folder
#
# The libraries go into a cache folder outside the build tree, named after the pinned versions and this
# recipe's revision, so that a second run takes seconds. FL_WINDOWS_DEPS_CACHE moves the cache.
# Each library is stamped once installed: an interrupted run resumes with the library it was building.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# Raise when a library's flags change: the folder name changes with it, and everything is rebuilt.
readonly recipe=1

# source package, Debian version, upstream tarball, its SHA-256
readonly sources=(
    "libpng1.6 1.6.39-2+deb12u6 libpng1.6_1.6.39.orig.tar.gz a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441"
    "wxwidgets3.2 3.2.2+dfsg-2 wxwidgets3.2_3.2.2+dfsg.orig.tar.xz e825125ac61f68548a3faae0fd5b3fc5377c0538961f02ac7cc2f0eae4e4f3e4"
    "botan 2.19.3+dfsg-1+deb12u1 botan_2.19.3+dfsg.orig.tar.xz a9005fe9965123f9613f5bc87d2a38b8cc33e8789cf8e82696dae8f07d1cb959"
    "log4cplus 2.0.8-1 log4cplus_2.0.8.orig.tar.xz f5949e713cf8635fc554384ab99b04716e3430f28eed6dd7d71ad03d959b91a0"
    "googletest 1.12.1-0.2 googletest_1.12.1.orig.tar.gz 81964fe578e9bd7c94dfdb09c8e4d6e6759e19967e397dbea48d1c10e45d0df2"
)

readonly host=x86_64-w64-mingw32
readonly toolchain="$FL_ROOT/scripts/mingw-w64-x86_64.cmake"
cache_root=${FL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ferrolockui/windows-deps}
prefix="$cache_root/png1.6.39-wx3.2.2-botan2.19.3-log4cplus2.0.8-gtest1.12.1-r$recipe"
readonly downloads="$cache_root/downloads"
readonly work="$cache_root/work"
jobs=$(nproc)

# Debian's source archive: a deb-src twin of each deb entry of the machine's sources.
fl_enable_deb_src() {
    local list=/etc/apt/sources.list.d/ferrolockui-deb-src.sources
    apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources && return 0
    fl_log "enabling Debian's source packages ($list)"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    sed -n 's/^Types:[[:space:]]*deb$/Types: deb-src/;p' /etc/apt/sources.list.d/debian.sources |
        $sudo tee "$list"
    $sudo apt-get update -qq
}

# Downloads one source package's files and checks the upstream tarball against its pinned hash.
# A point release whose .dsc has left the archive still brings its tarball, which is what is built.
fl_fetch_source() {
    local package=$1 version=$2 tarball=$3 sha=$4
    mkdir -p "$downloads"
    if [ ! -f "$downloads/$tarball" ]; then
        fl_enable_deb_src
        fl_log "downloading $package $version"
        (cd "$downloads" && apt-get source --download-only -qq "$package=$version" >/dev/null 2>&1) || true
        [ -f "$downloads/$tarball" ] || { fl_log "could not download $tarball"; return 1; }
    fi
    echo "$sha  $downloads/$tarball" | sha256sum --check --quiet - ||
        { fl_log "$tarball does not match its pinned SHA-256"; rm -f "$downloads/$tarball"; return 1; }
}

# Unpacks a tarball into a fresh folder under $work and prints that folder.
fl_unpack() {
    local tarball=$1 name=$2
    rm -rf "${work:?}/$name"
    mkdir -p "$work/$name"
    tar -xf "$downloads/$tarball" -C "$work/$name" --strip-components=1
    echo "$work/$name"
}

fl_built() { [ -f "$prefix/.built-$1" ]; }
fl_mark_built() { touch "$prefix/.built-$1"; }

build_libpng() {
    local src
    src=$(fl_unpack libpng1.6_1.6.39.orig.tar.gz libpng)
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
        -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_HARDWARE_OPTIMIZATIONS=ON
    cmake --build "$src/build" -j "$jobs"
    cmake --install "$src/build"
}

build_botan() {
    local src
    src=$(fl_unpack botan_2.19.3+dfsg.orig.tar.xz botan)
    # Only the algorithms the engine, the database's page cipher and the tests name.
    (cd "$src" && python3 configure.py --os=mingw --cpu=x86_64 --cc=gcc --cc-bin="$host-g++-posix" \
        --ar-command="$host-ar" --minimized-build \
        --enable-modules=ffi,aes,aes_ni,aes_vperm,xts,cbc,gcm,rfc3394,argon2,md5,sha2_32,sha2_32_x86,hmac,system_rng,auto_rng,hmac_drbg,des,idea \
        --disable-shared-library --without-documentation --prefix="$prefix" &&
        make -j "$jobs" libs && make install)
}

build_log4cplus() {
    local src
    src=$(fl_unpack log4cplus_2.0.8.orig.tar.xz log4cplus)
    # The narrow-character build, as on Linux: the logger takes UTF-8 std::string.
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DUNICODE=OFF \
        -DLOG4CPLUS_BUILD_TESTING=OFF -DLOG4CPLUS_BUILD_LOGGINGSERVER=OFF -DWITH_UNIT_TESTS=OFF \
        -DLOG4CPLUS_ENABLE_DECORATED_LIBRARY_NAME=OFF
    cmake --build "$src/build" -j "$jobs"
    cmake --install "$src/build"
}

build_googletest() {
    local src
    src=$(fl_unpack googletest_1.12.1.orig.tar.gz googletest)
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
        -Dgtest_disable_pthreads=OFF
    cmake --build "$src/build" -j "$jobs"
    cmake --install "$src/build"
}

build_wxwidgets() {
    local src
    src=$(fl_unpack wxwidgets3.2_3.2.2+dfsg.orig.tar.xz wxwidgets)
    mkdir -p "$src/build-msw"
    # Trimmed to what the program uses: the native controls, DDE, the single-instance checker,
    # notifications, GDI+ drawing and PNG pictures. Precompiled headers: parsing wx's headers again
    # for each of its ~800 sources is most of the build's time.
    (cd "$src/build-msw" && ../configure --host=$host --build=x86_64-linux-gnu --prefix="$prefix" \
        --disable-shared --enable-unicode --disable-debug_flag \
        CC="$host-gcc-posix" CXX="$host-g++-posix" \
        CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
        --with-libpng=sys --with-zlib=sys --without-libjpeg --without-libtiff --without-expat \
        --without-regex --without-opengl --without-liblzma --disable-xrc --disable-webview \
        --disable-mediactrl --disable-stc --disable-richtext --disable-ribbon --disable-propgrid \
        --disable-aui --disable-html --disable-htmlhelp --disable-help --disable-mshtmlhelp \
        --disable-sound --disable-svg --disable-grid --disable-dataviewctrl --disable-calendar \
        --disable-datepick --disable-timepick --disable-treelist --disable-printarch \
        --disable-postscript --disable-webrequest --disable-fswatcher --disable-mdi \
        --disable-docview --disable-wizarddlg --disable-joystick --disable-debugreport \
        --disable-tarstream --disable-zipstream --disable-fs_zip --disable-fs_archive \
        --disable-fs_inet --disable-protocol-ftp --disable-protocol-http --disable-url \
        --disable-animatectrl --disable-bannerwindow --disable-addremovectrl --disable-collpane \
        --disable-commandlinkbutton --disable-editablebox --disable-filectrl --disable-infobar \
        --disable-odcombobox --disable-bmpcombobox --disable-rearrangectrl --disable-searchctrl \
        --disable-treebook --disable-toolbook --disable-listbook --disable-choicebook \
        --disable-richtooltip --disable-tipwindow --disable-tipdlg --disable-prefseditor \
        --disable-splitter --disable-fontpicker --disable-colourpicker --disable-dirpicker \
        --disable-filepicker --disable-coldlg --disable-fontdlg --disable-finddlg --disable-numberdlg \
        --disable-aboutdlg --disable-busyinfo --disable-splines --disable-headerctrl \
        --disable-richmsgdlg \
        --enable-pch)
    (cd "$src/build-msw" && make -j "$jobs" && make install)
}

fl_log "Windows libraries in $prefix"
mkdir -p "$prefix" "$work"
# Two runs at once (two build trees, two people on one machine) share the work folder: the second
# waits for the first, then finds its libraries built.
exec 9>"$cache_root/.lock"
if ! flock --nonblock 9; then
    fl_log "another run is building the Windows libraries; waiting for it"
    flock 9
fi
for entry in "${sources[@]}"; do
    # shellcheck disable=SC2086
    fl_fetch_source $entry
done

# The Boost headers the program uses (header-only), from Debian's package: a folder holding only a
# link to them, so that the Windows build does not see the rest of /usr/include.
mkdir -p "$prefix/boost-include"
ln -sfn /usr/include/boost "$prefix/boost-include/boost"

for lib in libpng botan log4cplus googletest wxwidgets; do
    fl_built "$lib" && continue
    fl_log "building $lib for Windows"
    start=$SECONDS
    # Each library's output goes to its own log; its end is shown when the build fails.
    "build_$lib" >"$work/$lib.log" 2>&1 || { tail -n 40 "$work/$lib.log" >&2; fl_log "building $lib failed (log: $work/$lib.log)"; exit 1; }
    fl_mark_built "$lib"
    fl_log "$lib built in $((SECONDS - start)) s"
done
echo "$prefix"
