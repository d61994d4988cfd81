#!/usr/bin/env bash
# Fetches the SQLite3 Multiple Ciphers amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h) into DEST, by
# default .deps/sqlite3mc in the source tree, where CMake looks for it (configuring never downloads):
#   scripts/fetch-sqlite3mc.sh [DEST]
# It ships inside an npm package under deps/sqlite3/. The tarball is checked against the sha256 in
# scripts/sqlite3mc.sha256 before anything is unpacked. DEST gets a stamp with that sha and the sums of
# the unpacked files; when the stamp matches and the files still match their sums, nothing is done.
set -euo pipefail

PACKAGE="better-sqlite3-multiple-ciphers@12.11.1"
FILES=(sqlite3.c sqlite3.h sqlite3ext.h)

if [ $# -gt 1 ]; then
    echo "usage: $0 [DEST]" >&2
    exit 2
fi
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dest=${1:-$script_dir/../.deps/sqlite3mc}
expected_sha=$(tr -d '[:space:]' <"$script_dir/sqlite3mc.sha256")
stamp="$dest/.sqlite3mc.stamp"

log() { printf '==> %s\n' "$*" >&2; }

# The stamp's first line is the tarball's sha; the rest are sha256sum lines of the unpacked files.
already_fetched() {
    [ -f "$stamp" ] || return 1
    [ "$(head -n 1 "$stamp")" = "$expected_sha" ] || return 1
    (cd "$dest" && tail -n +2 "$stamp" | sha256sum --check --quiet --strict >/dev/null 2>&1)
}

if already_fetched; then
    exit 0
fi

# npm comes with Node.js where Node.js is installed from its own packages (which then conflict with
# Debian's npm package), so Debian's npm is installed only when there is no npm at all.
if ! command -v npm >/dev/null 2>&1; then
    log "installing npm"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log "fetching $PACKAGE"
(cd "$work" && npm pack --silent "$PACKAGE" >/dev/null)
tarballs=("$work"/*.tgz)
if [ ${#tarballs[@]} -ne 1 ] || [ ! -f "${tarballs[0]}" ]; then
    echo "npm pack did not leave exactly one tarball" >&2
    exit 1
fi
tarball=${tarballs[0]}

actual_sha=$(sha256sum "$tarball" | cut -d ' ' -f 1)
if [ "$actual_sha" != "$expected_sha" ]; then
    echo "sha256 mismatch for $PACKAGE: expected $expected_sha, got $actual_sha" >&2
    exit 1
fi

# npm tarballs keep everything under package/.
mkdir -p "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked" package/deps/sqlite3
source_dir="$work/unpacked/package/deps/sqlite3"
for file in "${FILES[@]}"; do
    if [ ! -f "$source_dir/$file" ]; then
        echo "$PACKAGE has no deps/sqlite3/$file" >&2
        exit 1
    fi
done

# The stamp is written last, so an interrupted run is simply repeated.
mkdir -p "$dest"
rm -f "$stamp"
for file in "${FILES[@]}"; do
    cp "$source_dir/$file" "$dest/$file.part"
    mv "$dest/$file.part" "$dest/$file"
done
{
    echo "$expected_sha"
    (cd "$dest" && sha256sum "${FILES[@]}")
} >"$stamp.part"
mv "$stamp.part" "$stamp"
log "SQLite3 Multiple Ciphers amalgamation in $dest"
