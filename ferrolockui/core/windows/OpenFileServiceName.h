// The DDE service name of this user's open-file service.
#pragma once

#include <wx/string.h>

namespace tarvex::flvx {

// The full path of kOpenFileServiceName in the user's temporary folder, as wx reports that folder. Each
// user has a temporary folder of their own, so one user's instance never hears another user's requests.
wxString OpenFileServiceName();

}  // namespace tarvex::flvx
