#!/usr/bin/env bash
# One file format on both systems: files encrypted by the Windows build (under Wine) open with the
# Linux build and the reverse, byte for byte, and both refuse the same damage and the same wrong
# password with the same answer.
#   tests/format_round_trip.sh LINUX_FLVXTOOL WINDOWS_FLVXTOOL.exe
# Exit codes of flvxtool decrypt: 0 ok, 1 no usable key (wrong password), 2 integrity mismatch.
set -uo pipefail

linux_tool=$1
windows_tool=$2
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
password="Grüße-€-Пароль"
argon2="1024,1,1"

linux() { "$linux_tool" "$@" 2>"$work/stderr"; }
# Under Wine a Linux path /a/b is Z:/a/b.
windows() {
    local args=() arg
    for arg in "$@"; do
        case $arg in
            /*) args+=("Z:$arg") ;;
            *) args+=("$arg") ;;
        esac
    done
    "$here/run-with-wine.sh" "$windows_tool" "${args[@]}" 2>"$work/stderr"
}

check() {  # check DESCRIPTION EXPECTED_EXIT ACTUAL_EXIT
    if [ "$2" -ne "$3" ]; then
        echo "FAIL: $1: exit $3, expected $2 ($(head -c 300 "$work/stderr"))"
        failures=$((failures + 1))
    else
        echo "ok: $1"
    fi
}

same() {  # same DESCRIPTION FILE_A FILE_B
    if cmp -s "$2" "$3"; then
        echo "ok: $1"
    else
        echo "FAIL: $1: the decrypted bytes differ from the original"
        failures=$((failures + 1))
    fi
}

# Plain files: empty, one byte short of a sector, several sectors and a tail, a name outside ASCII.
mkdir -p "$work/plain"
: >"$work/plain/empty.txt"
head -c 4095 /dev/urandom >"$work/plain/short.bin"
head -c $((1024 * 1024 + 17)) /dev/urandom >"$work/plain/Überweisung €.pdf"

# from/to pairs: the system that encrypts, then the one that decrypts.
for direction in "windows linux" "linux windows"; do
    read -r maker reader <<<"$direction"
    for mode in xts cbc; do
        for plain in "$work/plain/"*; do
            name=$(basename "$plain")
            encrypted="$work/$maker-$mode-$name.ferrox"
            decrypted="$work/$reader-$mode-$name"
            what="$mode '$name' encrypted on $maker, decrypted on $reader"
            $maker encrypt --password "$password" --argon2 "$argon2" --mode "$mode" --name "Büro-Schlüssel" "$plain" "$encrypted"
            check "$what: encrypt" 0 $?
            $reader decrypt --password "$password" "$encrypted" "$decrypted"
            check "$what: decrypt" 0 $?
            same "$what" "$plain" "$decrypted"
        done
    done

    # The same refusals on the other side: a wrong password, and one changed byte of the body.
    sample="$work/$maker-xts-Überweisung €.pdf.ferrox"
    $reader decrypt --password "wrong $password" "$sample" "$work/wrong-$reader"
    check "wrong password for a $maker file, refused on $reader" 1 $?
    damaged="$work/damaged-by-$maker.ferrox"
    cp "$sample" "$damaged"
    size=$(stat -c %s "$damaged")
    printf '\xA5' | dd of="$damaged" bs=1 seek=$((size - 5000)) conv=notrunc status=none
    $reader decrypt --password "$password" "$damaged" "$work/damaged-$reader"
    check "a damaged $maker file, refused on $reader" 2 $?
done

[ "$failures" -eq 0 ] || { echo "$failures round-trip check(s) failed"; exit 1; }
echo "all round-trip checks passed"
