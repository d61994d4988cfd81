// The "about" dialog: the header strip with the program name, the version, the copyright notice, links
// to the maker's web site and to the two documents shipped with the program, and an OK button that
// raises CloseAbout. The dialog does not observe the Model.
#pragma once

#include <string>

#include <wx/dialog.h>
#include <wx/hyperlink.h>

#include "core/Observer.h"
#include "core/Subject.h"

namespace tarvex::flvx {

class Model;

class AboutView : public wxDialog, public Observable<Subject> {
public:
    // Window identifiers of the two document links.
    static constexpr int kLicenseAgreementLinkId = 100;
    static constexpr int kThirdPartyLicensesLinkId = 101;

    // Builds the dialog; `model` (not owned) supplies the program name. Not shown here.
    AboutView(wxWindow* parent, Model* model);
    ~AboutView() override;

    // The full path of a shipped document for the running program: DocumentPathFor with the
    // executable's path and the installed data folder.
    static wxString DocumentPath(const std::string& name, bool fromTable);

    // The file name is the text of `name` in the text table when `fromTable` is true, else `name`
    // itself. When the executable is named "ferrolockui", the document beside it if that exists, else
    // the one in `dataFolder` if that exists, else the path beside it. An executable of another name
    // gives its own path (so a link then opens nothing useful, but never a wrong document).
    static wxString DocumentPathFor(const wxString& executablePath, const wxString& dataFolder,
                                    const std::string& name, bool fromTable);

private:
    void OnOk(wxCommandEvent& event);
    void OnDocumentLink(wxHyperlinkEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    Model* model;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
