/*
 * Fills two UI texts, each with the extensions to show and then the patterns, and joins them with
 * a bar.
 */
#include "ui/BrowseWildcard.h"

#include "common/TextTable.h"

namespace tarvex::flvx {

wxString BrowseWildcard() {
    return wxString::Format(GetUiText("encrypted_file_extensions"), "*.ferrox, *.ferrolock",
                            "*.ferrox;*.ferrolock;*.FERROX;*.FERROLOCK;*.Ferrox;*.FerroLock;*.Ferrolock") +
           "|" + wxString::Format(GetUiText("select_file_extensions"), "*", "*");
}

}  // namespace tarvex::flvx
