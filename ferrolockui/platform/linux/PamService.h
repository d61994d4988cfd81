// Which PAM service checks the account's password: the service name comes from FLVX_PAM_SERVICE (default
// "ferrolockui", installed as /etc/pam.d/ferrolockui); when FLVX_PAM_CONFDIR names a folder, the
// service's file is read from there instead of /etc/pam.d (tests use a folder of their own).
#pragma once

#include <string>

namespace tarvex::flvx {

// The PAM service name and, when set, the folder holding the service's configuration (see above).
std::string AccountCheckServiceName();
std::string AccountCheckConfigFolder();

}  // namespace tarvex::flvx
