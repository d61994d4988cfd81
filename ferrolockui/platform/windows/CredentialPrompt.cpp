#include "platform/windows/CredentialPrompt.h"

#include <objbase.h>

#include <algorithm>
#include <vector>

#include "common/AccountSecret.h"

// The unpacking flag that decrypts a protected answer; MinGW's headers lack it.
#ifndef CRED_PACK_PROTECTED_CREDENTIALS
#define CRED_PACK_PROTECTED_CREDENTIALS 0x1
#endif

namespace tarvex::flvx {
namespace {

// The caption's buffer, as the prompt's description holds it.
constexpr size_t kCaptionBufferSize = 128;

// The unpacked user name, domain and password, reused from one pass to the next and wiped at the end.
struct UnpackedCredentials {
    std::vector<wchar_t> user;
    std::vector<wchar_t> domain;
    std::vector<wchar_t> password;

    ~UnpackedCredentials() {
        for (std::vector<wchar_t>* buffer : {&user, &domain, &password}) {
            if (!buffer->empty()) SecureZeroMemory(buffer->data(), buffer->size() * sizeof(wchar_t));
        }
    }

    // Unpacks the prompt's answer, growing the buffers to the sizes the system asks for.
    bool Unpack(const CredentialPromptCalls& calls, void* packed, ULONG packedSize) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            DWORD userSize = static_cast<DWORD>(user.size());
            DWORD domainSize = static_cast<DWORD>(domain.size());
            DWORD passwordSize = static_cast<DWORD>(password.size());
            if (calls.unpack(CRED_PACK_PROTECTED_CREDENTIALS, packed, packedSize, Data(user), &userSize,
                             Data(domain), &domainSize, Data(password), &passwordSize)) {
                return true;
            }
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt > 0) return false;
            Grow(user, userSize);
            Grow(domain, domainSize);
            Grow(password, passwordSize);
        }
        return false;
    }

private:
    static wchar_t* Data(std::vector<wchar_t>& buffer) { return buffer.empty() ? nullptr : buffer.data(); }

    // A new buffer of the asked size; the old one is wiped first, as it may hold a password.
    static void Grow(std::vector<wchar_t>& buffer, DWORD size) {
        if (size <= buffer.size()) return;
        if (!buffer.empty()) SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
        std::vector<wchar_t>(size, L'\0').swap(buffer);
    }
};

// A buffer's text up to its terminator.
std::wstring TextOf(const std::vector<wchar_t>& buffer) {
    return std::wstring(buffer.begin(), std::find(buffer.begin(), buffer.end(), L'\0'));
}

// The password as the logon function takes it, wiped however the pass ends.
class WipedPassword {
public:
    explicit WipedPassword(const std::vector<wchar_t>& buffer) {
        const auto end = std::find(buffer.begin(), buffer.end(), L'\0');
        text.reserve(static_cast<size_t>(end - buffer.begin()));  // no smaller copy left behind by growing
        text.assign(buffer.begin(), end);
    }
    ~WipedPassword() { WipeString(text); }
    const std::wstring& Text() const { return text; }

private:
    std::wstring text;
};

}  // namespace

CredentialPromptCalls SystemCredentialPromptCalls() {
    CredentialPromptCalls calls;
    calls.prompt = [](CREDUI_INFOW* info, DWORD authError, ULONG* package, LPVOID* buffer, ULONG* size, BOOL* save,
                      DWORD flags) -> DWORD {
        return CredUIPromptForWindowsCredentialsW(info, authError, package, nullptr, 0, buffer, size, save, flags);
    };
    calls.unpack = [](DWORD flags, void* buffer, DWORD size, wchar_t* user, DWORD* userSize, wchar_t* domain,
                      DWORD* domainSize, wchar_t* password, DWORD* passwordSize) -> BOOL {
        return CredUnPackAuthenticationBufferW(flags, buffer, size, user, userSize, domain, domainSize, password,
                                               passwordSize);
    };
    calls.logon = LogonAccount;
    return calls;
}

CredentialPromptResult ConfirmAccountInCredentialPrompt(HWND parent, const std::wstring& caption,
                                                        const CredentialPromptCalls& calls) {
    wchar_t captionText[kCaptionBufferSize] = {};
    std::copy_n(caption.begin(), std::min(caption.size(), kCaptionBufferSize - 1), captionText);

    UnpackedCredentials credentials;
    DWORD lastError = ERROR_SUCCESS;
    for (;;) {
        CREDUI_INFOW info = {};
        info.cbSize = sizeof(info);
        info.hwndParent = parent;
        info.pszCaptionText = captionText;
        ULONG package = 0;
        LPVOID packed = nullptr;
        ULONG packedSize = 0;
        BOOL save = FALSE;
        const DWORD answer = calls.prompt(&info, lastError, &package, &packed, &packedSize, &save,
                                          CREDUIWIN_ENUMERATE_CURRENT_USER);
        if (answer != ERROR_SUCCESS) {
            if (packed != nullptr) CoTaskMemFree(packed);
            return {CredentialPromptResult::Outcome::PromptFailed, answer};
        }

        const bool unpacked = credentials.Unpack(calls, packed, packedSize);
        const DWORD unpackError = unpacked ? ERROR_SUCCESS : GetLastError();
        if (packed != nullptr) {
            SecureZeroMemory(packed, packedSize);
            CoTaskMemFree(packed);
        }
        if (!unpacked) return {CredentialPromptResult::Outcome::UnpackFailed, unpackError};

        // The user name usually carries its domain ("MACHINE\\user"); a domain unpacked apart goes before it.
        std::wstring account = TextOf(credentials.domain);
        if (!account.empty()) account += L'\\';
        account += TextOf(credentials.user);
        std::vector<wchar_t> user;
        std::vector<wchar_t> domain;
        const DWORD parsed = SplitAccountName(account, user, domain);
        if (parsed != ERROR_SUCCESS) return {CredentialPromptResult::Outcome::ParseFailed, parsed};

        const WipedPassword password(credentials.password);
        const unsigned long status = calls.logon(user.data(), domain.data(), password.Text());
        if (status == ERROR_SUCCESS) return {CredentialPromptResult::Outcome::Verified, 0};
        lastError = status;  // the prompt comes back and shows why
    }
}

}  // namespace tarvex::flvx
