/*
 * Server, client and lock path agree on the name because each computes it here.
 */
#include "core/windows/OpenFileServiceName.h"

#include <wx/filename.h>

#include "core/OpenFileConnection.h"

namespace tarvex::flvx {

wxString OpenFileServiceName() {
    return wxFileName(wxFileName::GetTempDir(), kOpenFileServiceName).GetFullPath();
}

}  // namespace tarvex::flvx
