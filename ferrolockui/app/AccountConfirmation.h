// Confirms that the person at the keyboard owns the account before a stored key's password is shown.
// On Linux it is the account dialog of ours, its password checked by PAM; on Windows the system's
// credential prompt, checked with a network logon. Either way the log says how it ended: a cancel as
// "Asking user for credentials failed: 1223l", and the outcome as "User authentication to show password
// succeeded: 1" or "…: 0".
#pragma once

#include <functional>

#include <fl/fl_frame.h>

#include "common/AccountSecret.h"
#include "ui/AccountPasswordDialog.h"

class wxWindow;

namespace tarvex::flvx {

// Runs the account dialog and answers its end code (wxID_OK confirmed, wxID_CANCEL, wxID_ABORT).
using AccountPrompt = std::function<int(AccountPasswordDialog& dialog)>;

// True when the account is confirmed. `prompt` and `verifier` stand in for the person at the account
// dialog and for the check behind it (tests set them); the system's credential prompt does not use them.
bool ConfirmAccountOwner(wxWindow* parent, const AccountPrompt& prompt, const AccountVerifier& verifier,
                         fl_logger* log);

}  // namespace tarvex::flvx
