// Confirms the person at the keyboard by the current account's password before a stored key's password
// is shown. On POSIX the password is checked with PAM (linux/PamService.h says which service); on
// Windows with a network logon of the account.
#pragma once

#include <string>

#include "common/AccountSecret.h"

namespace tarvex::flvx {

// The login name of the account the program runs under; empty when the system does not know it. On
// Windows it carries the account's domain (or machine) as "DOMAIN\user".
std::string CurrentAccountName();

// Checks `password` for `user` (UTF-8): on POSIX pam_start (or pam_start_confdir), pam_authenticate,
// pam_acct_mgmt, pam_end; on Windows LogonUserW. Blocks for as long as the system takes (a wrong
// password usually costs a delay of a few seconds), so the UI calls it from a worker thread.
// Thread-safe; keeps no copy of the password. AccountCheckResult::pamStatus carries PAM's code of the
// failed step on POSIX, the system's error code on Windows.
AccountCheckResult CheckAccountPassword(const std::string& user, const AccountSecret& password);

}  // namespace tarvex::flvx
