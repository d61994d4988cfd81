// The secret and the verdict of an account check: what the account dialog collects and shows, whatever
// checks the password underneath.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wx/string.h>

namespace tarvex::flvx {

// A password as UTF-8 in one heap buffer that is overwritten before it is released. Moving hands the
// buffer over without leaving a copy behind.
class AccountSecret {
public:
    AccountSecret() = default;
    // Encodes the text as UTF-8 into a buffer reserved at its final size, so no smaller copy is left
    // behind by growing. A surrogate pair is one character; a lone surrogate becomes U+FFFD.
    explicit AccountSecret(std::wstring_view text);
    AccountSecret(AccountSecret&&) noexcept = default;
    AccountSecret& operator=(AccountSecret&& other) noexcept;
    AccountSecret(const AccountSecret&) = delete;
    AccountSecret& operator=(const AccountSecret&) = delete;
    ~AccountSecret();

    // NUL-terminated UTF-8.
    const char* c_str() const { return bytes.empty() ? "" : bytes.data(); }
    bool empty() const { return bytes.size() <= 1; }

private:
    void Wipe();
    std::vector<char> bytes;  // the text and its terminator
};

// Overwrites every character of the string in place (wxString keeps one wide buffer here).
void WipeString(wxString& text);
void WipeString(std::wstring& text);

struct AccountCheckResult {
    enum class Outcome {
        Verified,     // the password is the account's and the account may be used now
        Rejected,     // wrong password, locked or expired account: the user may try again
        Unavailable,  // PAM could not be started: trying again would not help
    };
    Outcome outcome = Outcome::Unavailable;
    int pamStatus = 0;   // the PAM code of the step that failed (PAM_SUCCESS when verified)
    std::string reason;  // UTF-8, for the user: what PAM said about the failure; empty when verified
};

// Checks a password for an account; may block, so it is called on a worker thread.
using AccountVerifier = std::function<AccountCheckResult(const std::string& user, const AccountSecret& password)>;

}  // namespace tarvex::flvx
