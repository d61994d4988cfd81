// The desktop's list of recently used documents, which file dialogs and launchers offer.
#pragma once

#include <string>

namespace tarvex::flvx {

// Adds the file (an absolute path) to the user's recent documents. Failures are logged only. UI thread,
// after the toolkit is initialised.
void AddRecentDocument(const std::wstring& path);

}  // namespace tarvex::flvx
