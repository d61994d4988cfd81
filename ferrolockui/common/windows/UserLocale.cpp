/*
 * Asks Windows for the user's default locale name and hands it back as UTF-8.
 */
#include "common/UserLocale.h"

#include <windows.h>

#include "common/TextConversion.h"

namespace tarvex::flvx {

std::string UserLocaleName() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int length = GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    if (length <= 1) return {};  // the count includes the terminating zero
    // For "de-DE" the call returns 6, so five characters are converted.
    return ToUtf8(std::wstring_view(name, static_cast<size_t>(length - 1)));
}

}  // namespace tarvex::flvx
