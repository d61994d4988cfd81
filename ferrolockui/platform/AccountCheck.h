// Confirms the person at the keyboard by the current account's password before a stored key's password
// is shown. The password is checked with PAM: the service name comes from FLVX_PAM_SERVICE (default
// "ferrolockui", installed as /etc/pam.d/ferrolockui); when FLVX_PAM_CONFDIR names a folder, the
// service's file is read from there instead of /etc/pam.d (tests use a folder of their own).
#pragma once

#include <string>

#include "common/AccountSecret.h"

namespace tarvex::flvx {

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
