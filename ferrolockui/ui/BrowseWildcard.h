// The file types the main window's Browse offers, as wx's file dialogs take them ("text|patterns|..."):
// the encrypted files by both extensions first, then every file.
#pragma once

#include <wx/string.h>

namespace tarvex::flvx {

// Both extensions in the cases they are written in (GTK's patterns are case-sensitive), and every file:
// an encrypted file may have lost its extension.
wxString BrowseWildcard();

}  // namespace tarvex::flvx
