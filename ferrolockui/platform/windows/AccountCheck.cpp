/*
 * Checks an account's password by attempting a Windows logon with it, and names the account that
 * is running the program. The account name is converted to UTF-16 and split into user and domain,
 * then the password is converted and both go to a logon function that answers with a Windows error
 * code. Zero becomes Verified, and other results carry the code and its system text. The logon
 * function is a parameter, so the steps around it can run with another one.
 */
#include "platform/AccountCheck.h"

#include <windows.h>

#include <wincred.h>
#define SECURITY_WIN32
#include <security.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "platform/windows/AccountLogon.h"
#include "platform/windows/SystemError.h"

namespace tarvex::flvx {
namespace {

// The sizes the credential prompt's parser documents for its user and domain parts.
constexpr ULONG kUserBufferSize = 1028;
constexpr ULONG kDomainBufferSize = 676;

// UTF-8 to UTF-16; false for text that is not UTF-8.
bool ToWide(std::string_view text, std::wstring& wide) {
    // Asks for the length first, then converts. Empty text returns early because
    // MultiByteToWideChar fails on a length of zero. The length is given explicitly, so no
    // terminator is counted: the two UTF-8 bytes of "é" give a size of 1.
    wide.clear();
    if (text.empty()) return true;
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    if (size <= 0) return false;
    wide.assign(static_cast<size_t>(size), L'\0');  // at its final size: no smaller copy left by growing
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                               size) == size;
}

std::string ToUtf8Text(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// Overwrites the wide copy of the password however the check ends.
class WipedText {
public:
    // Being a destructor, this also runs on an early return and while an exception unwinds.
    ~WipedText() { WipeString(text); }
    std::wstring text;
};

AccountCheckResult Failure(AccountCheckResult::Outcome outcome, unsigned long code) {
    AccountCheckResult result;
    result.outcome = outcome;
    result.pamStatus = static_cast<int>(code);
    result.reason = platform::SystemErrorText(code);
    return result;
}

}  // namespace

unsigned long LogonAccount(const std::wstring& user, const std::wstring& domain, const std::wstring& password) {
    HANDLE token = nullptr;
    // A network logon checks the credentials without setting up an interactive session. An empty
    // domain is passed as null, the form LogonUserW expects for a user@domain name.
    if (!LogonUserW(user.c_str(), domain.empty() ? nullptr : domain.c_str(), password.c_str(), LOGON32_LOGON_NETWORK,
                    LOGON32_PROVIDER_DEFAULT, &token)) {
        const DWORD error = GetLastError();
        // Zero means success to the callers, so a failed logon must not return it, even if no
        // error was recorded.
        return error != ERROR_SUCCESS ? error : ERROR_LOGON_FAILURE;
    }
    // Only the answer counts; the token is closed unused.
    CloseHandle(token);
    return ERROR_SUCCESS;
}

unsigned long SplitAccountName(const std::wstring& account, std::vector<wchar_t>& user,
                               std::vector<wchar_t>& domain) {
    // Filled with zeros so that the name copied below is already terminated.
    user.assign(kUserBufferSize, L'\0');
    domain.assign(kDomainBufferSize, L'\0');
    const DWORD parsed =
        CredUIParseUserNameW(account.c_str(), user.data(), kUserBufferSize, domain.data(), kDomainBufferSize);
    // "ann" has no domain for the parser to find, so it becomes user "ann" in domain ".". A name
    // of 1027 characters still fits with its terminator; one of 1028 keeps the parser's error, as
    // does a malformed name containing a backslash or an @.
    if (parsed == ERROR_INVALID_ACCOUNT_NAME && !account.empty() &&
        account.find_first_of(L"\\@") == std::wstring::npos && account.size() < kUserBufferSize) {
        // A bare user name: an account of this machine (".").
        std::copy(account.begin(), account.end(), user.begin());
        domain[0] = L'.';
        return ERROR_SUCCESS;
    }
    return parsed;
}

std::string CurrentAccountName() {
    wchar_t name[kUserBufferSize + kDomainBufferSize] = {};
    ULONG size = static_cast<ULONG>(std::size(name));
    if (GetUserNameExW(NameSamCompatible, name, &size)) return ToUtf8Text(name);
    DWORD plain_size = static_cast<DWORD>(std::size(name));
    if (GetUserNameW(name, &plain_size)) return ToUtf8Text(name);
    return {};
}

// The name is examined before the password, so an unusable name gives Unavailable even with an
// empty password. An empty password is rejected without calling `logon`.
AccountCheckResult CheckAccountPasswordWith(const LogonFunction& logon, const std::string& user,
                                            const AccountSecret& password) {
    try {
        std::wstring account;
        if (!ToWide(user, account) || account.empty()) {
            return Failure(AccountCheckResult::Outcome::Unavailable, ERROR_INVALID_ACCOUNT_NAME);
        }
        std::vector<wchar_t> user_part;
        std::vector<wchar_t> domain_part;
        const DWORD parsed = SplitAccountName(account, user_part, domain_part);
        if (parsed != ERROR_SUCCESS) return Failure(AccountCheckResult::Outcome::Unavailable, parsed);

        // As on every system of ours, an empty password never confirms anyone.
        if (password.empty()) return Failure(AccountCheckResult::Outcome::Rejected, ERROR_LOGON_FAILURE);
        WipedText wide_password;
        if (!ToWide(password.c_str(), wide_password.text)) {
            return Failure(AccountCheckResult::Outcome::Rejected, ERROR_LOGON_FAILURE);
        }
        // The buffers are read as zero-terminated text, so their padding does not become part of
        // the names.
        const unsigned long status = logon(user_part.data(), domain_part.data(), wide_password.text);
        if (status != ERROR_SUCCESS) return Failure(AccountCheckResult::Outcome::Rejected, status);
        AccountCheckResult result;
        result.outcome = AccountCheckResult::Outcome::Verified;
        return result;
    } catch (const std::bad_alloc&) {
        // By now the unwinding has already wiped the wide password.
        return Failure(AccountCheckResult::Outcome::Unavailable, ERROR_NOT_ENOUGH_MEMORY);
    }
}

AccountCheckResult CheckAccountPassword(const std::string& user, const AccountSecret& password) {
    return CheckAccountPasswordWith(LogonAccount, user, password);
}

}  // namespace tarvex::flvx
