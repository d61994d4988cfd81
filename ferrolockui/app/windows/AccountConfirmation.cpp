/*
 * Confirms the account owner through the system's credential prompt and reduces its outcome to a
 * yes or no. The prompt's result carries an outcome and a code; an outcome other than verified
 * writes its own log line with that code. The closing line with 1 or 0 follows in every case, so a
 * failure leaves two lines and a success one.
 */
#include "app/AccountConfirmation.h"

#include <windows.h>

#include <wx/window.h>

#include "common/TextTable.h"
#include "platform/windows/CredentialPrompt.h"

namespace tarvex::flvx {

// The prompt and the verifier stay unnamed because the system's prompt takes over both jobs; the
// signature matches the one that uses them.
bool ConfirmAccountOwner(wxWindow* parent, const AccountPrompt& /*prompt*/, const AccountVerifier& /*verifier*/,
                         fl_logger* log) {
    // Without a parent the prompt gets a null owner window.
    const HWND owner = parent != nullptr ? static_cast<HWND>(parent->GetHandle()) : nullptr;
    const CredentialPromptResult result =
        ConfirmAccountInCredentialPrompt(owner, GetWideText("windows_login_text"), SystemCredentialPromptCalls());
    const auto code = static_cast<unsigned int>(result.code);  // the log lines' format takes an unsigned int
    switch (result.outcome) {
        case CredentialPromptResult::Outcome::Verified: break;
        case CredentialPromptResult::Outcome::PromptFailed:
            fl_log(log, static_cast<fl_logger_level>(2), "Asking user for credentials failed: %ul", code);
            break;
        case CredentialPromptResult::Outcome::UnpackFailed:
            fl_log(log, static_cast<fl_logger_level>(3), "Unpacking of credentials failed: %ul", code);
            break;
        case CredentialPromptResult::Outcome::ParseFailed:
            fl_log(log, static_cast<fl_logger_level>(3), "Parsing of credentials failed: %ul", code);
            break;
    }
    const bool verified = result.outcome == CredentialPromptResult::Outcome::Verified;
    fl_log(log, static_cast<fl_logger_level>(1), "User authentication to show password succeeded: %d",
           verified ? 1 : 0);
    return verified;
}

}  // namespace tarvex::flvx
