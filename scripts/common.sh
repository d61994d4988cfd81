# Shared by run.sh and test.sh: installs what is missing and builds a tree.
# Source it; it defines functions only.

FL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fl_log() { printf '==> %s\n' "$*" >&2; }

# Installs the Debian packages of scripts/packages.txt that are not installed yet.
fl_install_packages() {
    local wanted missing=() pkg
    wanted=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$FL_ROOT/scripts/packages.txt")
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    fl_log "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Fetches the third-party sources CMake expects (pinned and hashed); does nothing when they are there.
fl_fetch_sources() {
    bash "$FL_ROOT/scripts/fetch-sqlite3mc.sh"
}

# -Werror where CI builds (CI sets CI=true); developers keep warnings as warnings.
fl_werror_option() {
    if [ "${CI:-}" = "true" ]; then echo "-DFL_WERROR=ON"; else echo "-DFL_WERROR=OFF"; fi
}

# Configures and builds one tree: fl_build DIR [cmake options...]
fl_build() {
    local dir=$1
    shift
    fl_fetch_sources
    cmake -S "$FL_ROOT" -B "$dir" -G Ninja "$(fl_werror_option)" "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}

# Builds the Windows libraries if they are not cached yet, then configures and builds a Windows tree
# with the MinGW toolchain: fl_build_windows DIR [cmake options...]
fl_build_windows() {
    local dir=$1 deps
    shift
    deps=$(bash "$FL_ROOT/scripts/windows-deps.sh" | tail -n 1)
    export FL_WINDOWS_DEPS="$deps"
    fl_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$FL_ROOT/scripts/mingw-w64-x86_64.cmake" \
        -DFL_WINDOWS_DEPS="$deps" -DwxWidgets_CONFIG_EXECUTABLE="$deps/bin/wx-config" "$@"
}
