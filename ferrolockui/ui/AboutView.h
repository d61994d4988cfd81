// The "about" dialog: the header strip with the program name, the version, the copyright notice, links
// to the maker's web site and to the two documents shipped with the program, and an OK button that
// raises CloseAbout. The dialog does not observe the Model.
#pragma once

#include <functional>
#include <string>

#include <wx/colour.h>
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

    // What a document link asks of the desktop. The dialog uses the real one; the window tests put
    // recorders in its place, since a modal message box would stop them.
    struct Desktop {
        // Opens the file with the application the desktop associates with its type; false when none did.
        std::function<bool(const wxString& path)> openDocument;
        // A modal error box over `parent`.
        std::function<void(const wxString& text, wxWindow* parent)> showError;

        static Desktop Real();
    };

    // Builds the dialog; `model` (not owned) supplies the program name. Not shown here.
    AboutView(wxWindow* parent, Model* model);
    ~AboutView() override;

    // The full path of a shipped document for the running program: DocumentPathFor with the
    // executable's path and the installed data folder.
    static wxString DocumentPath(const std::string& name, bool fromTable);

    // The file name is the text of `name` in the text table when `fromTable` is true, else `name`
    // itself. When the executable is the program ("ferrolockui", on Windows "ferrolockui.exe" in any
    // case), the document beside it if that exists, else the one in `dataFolder` if that exists, else
    // the path beside it. An executable of another name gives an empty path (its link then carries its
    // label as its address): the link tells that the document is missing, and never starts a program.
    static wxString DocumentPathFor(const wxString& executablePath, const wxString& dataFolder,
                                    const std::string& name, bool fromTable);

    // `colour`, or `fallback` when `colour` would be hard to read on `background` (a contrast ratio
    // below 3:1, as white link text on a white dialog).
    static wxColour ReadableOn(const wxColour& colour, const wxColour& background, const wxColour& fallback);

    void SetDesktop(Desktop replacement) { desktop = std::move(replacement); }

private:
    void OnOk(wxCommandEvent& event);
    void OnDocumentLink(wxHyperlinkEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    Model* model;
    Desktop desktop = Desktop::Real();

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
