// The rule a new key's password must meet before a key is derived from it.
#pragma once

#include <string_view>

namespace tarvex::flvx {

// True when the password is at least 8 UTF-16 units long (a character above U+FFFF counts 2) and contains
// an upper-case ASCII letter, a lower-case ASCII letter, an ASCII digit and a character that is none of
// these (an umlaut counts). Each class is checked with an ECMAScript expression matched against the whole
// text, so a line break, which '.' does not match, fails the rule. Safe to call from any thread.
bool IsStrongPassword(std::wstring_view password);

// Which parts of the rule a password meets so far, for showing them while it is typed.
struct PasswordRuleParts {
    bool longEnough = false;  // 8 UTF-16 units or more
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool other = false;  // a character that is no ASCII letter or digit
};
PasswordRuleParts CheckPasswordRule(std::wstring_view password);

}  // namespace tarvex::flvx
