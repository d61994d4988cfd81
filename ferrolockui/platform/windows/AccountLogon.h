// The account check's logon step, apart from the check itself, so that the check can be run with a
// stand-in: some systems (Wine among them) accept any password for a logon.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/AccountSecret.h"

namespace tarvex::flvx {

// Logs the account on with the password and closes the token at once: 0, or the system's error code.
using LogonFunction = std::function<unsigned long(const std::wstring& user, const std::wstring& domain,
                                                  const std::wstring& password)>;

// A network logon with LogonUserW.
unsigned long LogonAccount(const std::wstring& user, const std::wstring& domain, const std::wstring& password);

// Splits "DOMAIN\user" or "user@domain" with CredUIParseUserNameW into zero-filled buffers of the sizes
// it documents (1028 and 676 characters); a bare "user" is an account of this machine ("."). 0, or the
// parser's error code.
unsigned long SplitAccountName(const std::wstring& account, std::vector<wchar_t>& user, std::vector<wchar_t>& domain);

// CheckAccountPassword with `logon` in place of LogonAccount: `user` ("DOMAIN\user", "user@domain" or
// "user", UTF-8) is split into user and domain, the password handed over as UTF-16 and that copy wiped.
AccountCheckResult CheckAccountPasswordWith(const LogonFunction& logon, const std::string& user,
                                            const AccountSecret& password);

}  // namespace tarvex::flvx
