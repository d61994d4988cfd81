// A window's title: its own name first, then the program's, so that windows can be told apart in the
// task switcher and by a screen reader.
#pragma once

#include <wx/string.h>

namespace tarvex::flvx {

inline wxString WindowTitle(const wxString& windowName, const wxString& programName) {
    return windowName + wxString::FromUTF8(" \xE2\x80\x93 ") + programName;  // an en dash between
}

}  // namespace tarvex::flvx
