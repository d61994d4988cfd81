#include "platform/RecentDocuments.h"

#include <windows.h>

#include <shlobj.h>

namespace tarvex::flvx {

// The shell answers nothing: what it cannot add, it leaves out.
void AddRecentDocument(const std::wstring& path) { SHAddToRecentDocs(SHARD_PATHW, path.c_str()); }

}  // namespace tarvex::flvx
