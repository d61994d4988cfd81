// Confirms the person at the keyboard by the current account's password before a stored key's password
// is shown. The password is checked with PAM: the service name comes from FLVX_PAM_SERVICE (default
// "ferrolockui", installed as /etc/pam.d/ferrolockui); when FLVX_PAM_CONFDIR names a folder, the
// service's file is read from there instead of /etc/pam.d (tests use a folder of their own).
#pragma once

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
    // behind by growing. A lone surrogate becomes U+FFFD.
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

// The PAM service name and, when set, the folder holding the service's configuration (see above).
std::string AccountCheckServiceName();
std::string AccountCheckConfigFolder();

// The login name of the account the program runs under; empty when the system does not know it.
std::string CurrentAccountName();

// pam_start (or pam_start_confdir), pam_authenticate, pam_acct_mgmt, pam_end for `user` with `password`.
// Blocks for as long as PAM takes (a wrong password usually costs a delay of a few seconds), so the UI
// calls it from a worker thread. Thread-safe; keeps no copy of the password.
AccountCheckResult CheckAccountPassword(const std::string& user, const AccountSecret& password);

}  // namespace tarvex::flvx
