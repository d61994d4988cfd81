/*
 * Confirms the account owner with a password dialog that the caller's prompt runs, and turns its
 * answer into a yes or no. The dialog gets the current account's name and the verifier, and the
 * prompt returns the button code. A cancelled or failed attempt adds a log line of its own before
 * the final line that is written either way.
 */
#include "app/AccountConfirmation.h"

#include <string>

#include <wx/defs.h>

#include "platform/AccountCheck.h"

namespace tarvex::flvx {
namespace {

// The code the log line keeps for a cancelled confirmation, as for the Windows credential prompt.
constexpr unsigned int kCancelledCode = 1223;

}  // namespace

bool ConfirmAccountOwner(wxWindow* parent, const AccountPrompt& prompt, const AccountVerifier& verifier,
                         fl_logger* log) {
    int answer = wxID_CANCEL;
    std::string reason;
    {
        AccountPasswordDialog dialog(parent, CurrentAccountName(), verifier);
        answer = prompt(dialog);
        // Taken while the dialog still exists; the log line below needs it after the block has
        // ended.
        reason = dialog.LastResult().reason;
    }
    const bool verified = answer == wxID_OK;
    if (answer == wxID_CANCEL) {
        fl_log(log, static_cast<fl_logger_level>(2), "Asking user for credentials failed: %ul", kCancelledCode);
    } else if (!verified) {
        fl_log(log, static_cast<fl_logger_level>(3), "Checking the account password failed: %s", reason.c_str());
    }
    fl_log(log, static_cast<fl_logger_level>(1), "User authentication to show password succeeded: %d",
           verified ? 1 : 0);
    return verified;
}

}  // namespace tarvex::flvx
