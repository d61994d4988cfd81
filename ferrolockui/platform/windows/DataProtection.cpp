// Windows binding of data protection: the system's user-scope protection, never showing a prompt.
#include "platform/DataProtection.h"

#include <windows.h>

#include <dpapi.h>

#include <limits>
#include <memory>
#include <new>
#include <string>

namespace tarvex::flvx::platform {
namespace {

// Borrows the bytes without copying, so the span must outlive the blob. The cast to DWORD would
// cut a larger size, which is why both callers check sizes first. DATA_BLOB has no const form,
// hence the const_cast.
DATA_BLOB BlobOf(std::span<const uint8_t> bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

// The last error, or a failure code when the system left none.
int LastErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return static_cast<int>(error != ERROR_SUCCESS ? error : fallback);
}

}  // namespace

// An empty path: the system keeps the protection keys itself, so there is no key file to name.
std::filesystem::path MasterKeyFilePath() { return {}; }

// Seals `data` for the current user and answers 0 or a Windows error code. The same entropy is
// needed to unseal it.
int Protect(std::span<const uint8_t> data, std::wstring_view description, std::span<const uint8_t> entropy,
            std::vector<uint8_t>& blob) {
    // The description is passed as a null-terminated string, so an embedded null would silently
    // shorten it: "ab\0cd" would be stored as "ab".
    if (data.size() > std::numeric_limits<DWORD>::max() || entropy.size() > std::numeric_limits<DWORD>::max() ||
        description.find(L'\0') != std::wstring_view::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        // A view need not end in a null, so the call gets a terminated copy.
        const std::wstring text(description);
        DATA_BLOB input = BlobOf(data);
        DATA_BLOB optional_entropy = BlobOf(entropy);
        DATA_BLOB output{};
        if (!CryptProtectData(&input, text.c_str(), &optional_entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &output)) {
            return LastErrorOr(ERROR_INVALID_DATA);
        }
        // Owns the system's buffer before the copy below, so that it is freed even when assign
        // runs out of memory.
        const std::unique_ptr<BYTE, decltype(&LocalFree)> sealed(output.pbData, LocalFree);
        blob.assign(output.pbData, output.pbData + output.cbData);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

int Unprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy, std::vector<uint8_t>& data,
              std::wstring& description) {
    if (blob.size() > std::numeric_limits<DWORD>::max() || entropy.size() > std::numeric_limits<DWORD>::max()) {
        return ERROR_INVALID_PARAMETER;
    }
    DATA_BLOB input = BlobOf(blob);
    DATA_BLOB optional_entropy = BlobOf(entropy);
    DATA_BLOB output{};
    wchar_t* stored_description = nullptr;
    // With prompts forbidden, a blob that would need one fails here with an error code instead of
    // waiting for the user.
    if (!CryptUnprotectData(&input, &stored_description, &optional_entropy, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return LastErrorOr(ERROR_INVALID_DATA);
    }
    const std::unique_ptr<wchar_t, decltype(&LocalFree)> text(stored_description, LocalFree);
    // The plain bytes are overwritten before the system's buffer goes back, whatever happens here.
    struct Plain {
        // Refers to `output`, not to the function's parameter of the same name, which holds the
        // sealed input.
        DATA_BLOB& blob;
        ~Plain() {
            if (blob.pbData != nullptr) {
                SecureZeroMemory(blob.pbData, blob.cbData);
                LocalFree(blob.pbData);
            }
        }
    } plain{output};
    try {
        std::wstring found = stored_description != nullptr ? std::wstring(stored_description) : std::wstring();
        data.assign(output.pbData, output.pbData + output.cbData);
        // The copy that may throw was made before `data` was touched; this move cannot fail, so
        // the description changes only once the data is in place.
        description = std::move(found);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace tarvex::flvx::platform
