#!/usr/bin/env bash
# Collects the licence texts of everything linked into the Windows program into
# packaging/windows/licenses/ (committed; the setup program installs them beside the program, and
# packaging/windows/License.txt names each file). Run it again when a library's version changes.
# The texts come from the sources the Windows libraries are built from (scripts/windows-deps.sh keeps
# them in its cache) and from the copyright files of the Debian packages that bring the rest:
# mingw-w64-common (the MinGW-w64 runtime and winpthreads), gcc-mingw-w64-base (GCC's runtime
# libraries), libz-mingw-w64 (zlib), libboost-dev (Boost) and base-files (the GPL and LGPL texts).
#   scripts/windows-licenses.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"

cache_root=${FL_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ferrolockui/windows-deps}
sources="$cache_root/work"
out="$FL_ROOT/packaging/windows/licenses"
boost_copyright=$(find /usr/share/doc -maxdepth 2 -path '*/libboost1.*-dev/copyright' | sort | tail -n 1)

for needed in "$sources/wxwidgets/docs/licence.txt" "$sources/botan/license.txt" "$sources/log4cplus/LICENSE" \
    "$sources/libpng/LICENSE" /usr/share/doc/mingw-w64-common/copyright \
    /usr/share/doc/gcc-mingw-w64-base/copyright /usr/share/doc/libz-mingw-w64/copyright \
    "$FL_ROOT/.deps/sqlite3mc/sqlite3.c" "$boost_copyright"; do
    [ -f "$needed" ] || { echo "windows-licenses.sh: $needed is missing (run scripts/windows-deps.sh first)" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out"
# Windows' own editor shows text files best with CRLF line ends.
crlf() { sed 's/\r$//; s/$/\r/'; }

cat "$sources/wxwidgets/docs/licence.txt" "$sources/wxwidgets/docs/lgpl.txt" | crlf >"$out/wxWidgets.txt"
crlf <"$sources/botan/license.txt" >"$out/Botan.txt"
crlf <"$sources/log4cplus/LICENSE" >"$out/log4cplus.txt"
crlf <"$sources/libpng/LICENSE" >"$out/libpng.txt"
crlf </usr/share/doc/libz-mingw-w64/copyright >"$out/zlib.txt"
crlf </usr/share/doc/mingw-w64-common/copyright >"$out/MinGW-w64.txt"
crlf </usr/share/doc/gcc-mingw-w64-base/copyright >"$out/GCC-runtime.txt"
crlf </usr/share/common-licenses/GPL-3 >"$out/GPL-3.txt"
# Boost's copyright file names every licence of every file; its headers that the program uses are under
# the Boost Software License, whose text is the paragraph of that name.
awk '/^ Boost Software License - Version 1.0/ { found = 1 } found && !/^ / { exit }
     found { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' \
    "$boost_copyright" | crlf >"$out/Boost.txt"
# The amalgamation names its author and licence in its first comment; the licence is the MIT licence.
{
    sed -n '1,/\*\//p' "$FL_ROOT/.deps/sqlite3mc/sqlite3.c"
    cat <<'MIT'

MIT License

Copyright (c) 2006-2025 Ulrich Telle

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute, sublicense,
and/or sell copies of the Software, and to permit persons to whom the Software is furnished to do so,
subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or substantial
portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT
LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY,
WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE
SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

SQLite itself, which the amalgamation contains, is in the public domain.
MIT
} | crlf >"$out/SQLite3MultipleCiphers.txt"

fl_log "licence texts written to $out:"
ls -1 "$out"
