// Confirms the account in the system's credential prompt before a stored password is shown: the prompt
// offers the current user, the answer is unpacked, split into user and domain and checked with a
// network logon. A refused logon brings the prompt back with the logon's error, as often as the user
// tries again; only cancelling (or a failing step) ends it without success.
#pragma once

#include <windows.h>

#include <wincred.h>

#include <functional>
#include <string>

#include "platform/windows/AccountLogon.h"

namespace tarvex::flvx {

struct CredentialPromptResult {
    enum class Outcome { Verified, PromptFailed, UnpackFailed, ParseFailed };
    Outcome outcome = Outcome::PromptFailed;
    // The prompt's result (1223 when the user cancelled), or the failing step's error code; 0 when verified.
    unsigned long code = 0;
};

// The calls that a test stands in for: the prompt waits for a person, and under Wine the prompt and the
// unpacking are stubs while the logon accepts any password. Each takes what the system's call takes.
struct CredentialPromptCalls {
    std::function<DWORD(CREDUI_INFOW* info, DWORD authError, ULONG* package, LPVOID* buffer, ULONG* size,
                        BOOL* save, DWORD flags)>
        prompt;
    std::function<BOOL(DWORD flags, void* buffer, DWORD size, wchar_t* user, DWORD* userSize, wchar_t* domain,
                       DWORD* domainSize, wchar_t* password, DWORD* passwordSize)>
        unpack;
    LogonFunction logon;
};

// The system's prompt (CredUIPromptForWindowsCredentialsW), unpacking (CredUnPackAuthenticationBufferW)
// and logon (LogonUserW).
CredentialPromptCalls SystemCredentialPromptCalls();

// Runs the prompt, modal to `parent`, with `caption` (at most 127 characters are shown) until the
// account is confirmed or the prompt ends otherwise. The prompt's buffer is wiped and freed on every
// pass; the unpacked password is wiped before this returns.
CredentialPromptResult ConfirmAccountInCredentialPrompt(HWND parent, const std::wstring& caption,
                                                        const CredentialPromptCalls& calls);

}  // namespace tarvex::flvx
