#include "core/PasswordRule.h"

#include <algorithm>
#include <array>
#include <cwchar>
#include <cstddef>

#include "core/Regex.h"

namespace tarvex::flvx {
namespace {

constexpr std::size_t kMinimumUtf16Units = 8;

// The rule's four character classes, in the order they are checked. Each is an ECMAScript expression
// matched against the whole text: ".*[A-Z]+.*", ".*[a-z]+.*", ".*[0-9]+.*" and "(.*[^a-zA-Z0-9]+.*)".
// libstdc++ matches ".*" recursively, one stack frame per character, so a pasted text of some thousand
// characters overflows the stack. The same answer comes from searching for one character of the class
// in a text without line terminators (which '.' does not match), and that search does not recurse.
// Compiled once, on first use; a compiled std::wregex is only read afterwards, so all threads share it.
const std::array<std::wregex, 4>& CharacterClasses() {
    static const std::array<std::wregex, 4> classes = {
        std::wregex(L"[A-Z]", std::regex::ECMAScript),
        std::wregex(L"[a-z]", std::regex::ECMAScript),
        std::wregex(L"[0-9]", std::regex::ECMAScript),
        std::wregex(L"[^a-zA-Z0-9]", std::regex::ECMAScript),
    };
    return classes;
}

// The characters ECMAScript's '.' does not match.
bool IsLineTerminator(wchar_t c) { return c == L'\n' || c == L'\r' || c == 0x2028 || c == 0x2029; }

// Counted without decoding, so a stray surrogate counts as the one unit it is rather than failing.
std::size_t Utf16Units(std::wstring_view text) {
#if WCHAR_MAX > 0xFFFF
    // wchar_t holds whole code points: those above U+FFFF need two UTF-16 units.
    std::size_t units = 0;
    for (const wchar_t c : text) units += static_cast<unsigned long>(c) > 0xFFFF ? 2 : 1;
    return units;
#else
    // wchar_t is a UTF-16 unit already.
    return text.size();
#endif
}

}  // namespace

bool IsStrongPassword(std::wstring_view password) {
    // No whole-text expression of the rule matches across a line terminator.
    if (std::any_of(password.begin(), password.end(), IsLineTerminator)) return false;
    const PasswordRuleParts parts = CheckPasswordRule(password);
    return parts.longEnough && parts.upper && parts.lower && parts.digit && parts.other;
}

PasswordRuleParts CheckPasswordRule(std::wstring_view password) {
    const auto has = [&](const std::wregex& characterClass) {
        return std::regex_search(password.begin(), password.end(), characterClass);
    };
    const std::array<std::wregex, 4>& classes = CharacterClasses();
    return {Utf16Units(password) >= kMinimumUtf16Units, has(classes[0]), has(classes[1]), has(classes[2]),
            has(classes[3])};
}

}  // namespace tarvex::flvx
