// The program's main window: the user picks an encrypted file, types its password or sees which stored
// key opens it, and starts the decryption. The window decides nothing itself: it redraws itself from the
// Model, writes the user's entries into the Model and reports every command to its observer (the
// Controller) as a Subject.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/event.h>
#include <wx/font.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "core/Observer.h"
#include "core/Subject.h"

class wxBitmapButton;
class wxButton;
class wxCheckBox;
class wxChoice;
class wxDropFilesEvent;
class wxGauge;
class wxHyperlinkEvent;
class wxPanel;
class wxStaticText;
class wxSysColourChangedEvent;
class wxTextCtrl;

namespace tarvex::flvx {

class Model;
class wxImagePanel;
class wxTransparentText;
struct KeyItem;

// Carries the progress of a decryption from the worker thread to the main window. Its integer is the
// progress in thousandths (0 to 1000), its identifier 108, its event object the window's gauge. The
// engine reports only once the first chunk is decrypted: until the first report the key is still being
// derived from the password (or unwrapped), so the first report also tells the window that the
// decryption itself has begun.
wxDECLARE_EVENT(EVT_CRYPT_PROGRESS, wxCommandEvent);

// The link from a worker thread to the main window's event queue. The window and every worker that
// reports to it share it; the window cuts the link in its destructor, so a report that comes later is
// dropped instead of reaching a destroyed window.
class CryptProgressForwarder {
public:
    CryptProgressForwarder(wxEvtHandler* target, wxObject* gauge);
    CryptProgressForwarder(const CryptProgressForwarder&) = delete;
    CryptProgressForwarder& operator=(const CryptProgressForwarder&) = delete;

    // Queues one progress event with the fraction (0 to 1) in thousandths; nothing once disconnected.
    // Any thread.
    void Report(float fraction);
    // UI thread, before the window goes.
    void Disconnect();

    // The fraction in thousandths, truncated toward zero: 0.9996 gives 999. Values outside 0 to 1 (and
    // NaN) are held to that range, so the gauge never gets a position beyond its range.
    static int ToThousandths(float fraction);

private:
    std::mutex mutex;
    wxEvtHandler* target;  // null once the window is gone
    wxObject* gauge;
};

class CryptView : public wxFrame, public Observable<Subject>, public IObserver<Subject> {
public:
    // Window identifiers; the controls keep them whichever layout is built.
    static constexpr int kHeaderTextId = 101;
    static constexpr int kFileLabelId = 102;
    static constexpr int kFileId = 103;  // the path box (no file at start) or the path display
    static constexpr int kBrowseButtonId = 104;
    static constexpr int kKeyLabelId = 105;
    static constexpr int kPasswordEditId = 106;
    static constexpr int kShowPasswordCheckId = 107;
    static constexpr int kGaugeId = 108;  // also the progress event's identifier
    static constexpr int kCreateKeyButtonId = 109;
    static constexpr int kCogButtonId = 110;
    static constexpr int kKeyListMenuId = 111;
    static constexpr int kKeyChoiceId = 112;
    // The line under the entries that says what the work is doing, or that the password was wrong.
    static constexpr int kStatusTextId = 113;
    // The menu entry that shows the watched plain copies.
    static constexpr int kOpenCopiesMenuId = 114;
    // The line under the path box (no file at start) that says what the typed path is found to be.
    static constexpr int kPathVerdictId = 115;
    // A typed path is judged once the user is done with it: Enter, leaving the box, or this long without
    // a keystroke.
    static constexpr int kJudgeDelayMs = 600;

    // Builds the window (not shown), attaches it to the model's observers and refreshes it once. The
    // layout depends on whether the model has a file now: without one the path can be typed and browsed
    // for, with one it is shown as text.
    explicit CryptView(Model* model);
    ~CryptView() override;

    // StateChanged, KeysChanged: RefreshState. OperationFinished: the busy state ends; after a wrong
    // password the status line says so in red and the typed password is selected in the focused box, so
    // that the next keystroke starts it anew. Others: ignored.
    void Notify(Subject subject, const std::vector<std::wstring>& args) override;

    // Re-reads the model and sets texts, visibility, enabling, selection and focus.
    void RefreshState();

    // Posts the fraction done (0 to 1) to the window's event queue; any thread, while the window exists.
    void ReportProgress(float fraction);

    // The same link for a worker thread that may outlive the window (the user can close it during a
    // decryption): the worker keeps this and calls Report; after the window is gone reports are dropped.
    std::shared_ptr<CryptProgressForwarder> ProgressForwarder() const { return progressForwarder; }

    // The status line while the file is decrypted: "Decrypting – 120 of 300 MB". `fraction` (0 to 1) of
    // the file's `fileSize` bytes is done; files of a megabyte or more are counted in whole megabytes,
    // smaller ones in whole kilobytes (1000 bytes), rounded to the nearest.
    static wxString DecryptingText(double fraction, std::uintmax_t fileSize);

private:
    static constexpr int kPulseTimerId = 116;
    static constexpr int kJudgeTimerId = 117;

    // Tells the observers (the Controller) of a user command, at once on the UI thread. Not called Raise:
    // that name is wxWindow's, which brings the window to the front.
    void Announce(Subject subject) { Observable<Subject>::Notify(subject); }

    void BuildControls();
    void BuildSizers();
    void SetTabOrder();
    void SetInitialFocus();
    void SetAccessibleNames();
    void LinkLabels();
    void PressButton(wxButton* button);
    void ApplyBusyState();
    void FitToContent();
    void SetHeaderLine(const wxString& text);
    void SetButtonCaption(wxButton* button, const wxString& caption);
    void SetStatus(const wxString& text, bool error);
    void ShowWrongPassword();
    void ShowDecryptedTo();
    void ShowPathVerdict();
    // Hands the typed path to the model when it has changed since it was last judged; true when it did.
    bool JudgeTypedPath();
    void ClearWrongPassword();
    void FillKeyChoice();
    void SelectKey(const std::wstring& guid);
    const KeyItem* KeyItemAt(int index) const;

    void OnFileText(wxCommandEvent& event);
    void OnFileBoxLeft(wxFocusEvent& event);
    void OnJudgeTimer(wxTimerEvent& event);
    void OnDropFiles(wxDropFilesEvent& event);
    void OnBrowse(wxCommandEvent& event);
    void OnAction(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);
    void OnCog(wxCommandEvent& event);
    void OnCreateKey(wxCommandEvent& event);
    void OnShowPassword(wxCommandEvent& event);
    void OnPasswordText(wxCommandEvent& event);
    void OnProgress(wxCommandEvent& event);
    void OnPulse(wxTimerEvent& event);
    void OnAbout(wxCommandEvent& event);
    void OnAboutLink(wxHyperlinkEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnKeyList(wxCommandEvent& event);
    void OnOpenCopies(wxCommandEvent& event);
    void OnKeySelected(wxCommandEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    Model* model;
    wxPanel* mainPanel = nullptr;
    wxTransparentText* headerText = nullptr;
    wxStaticText* fileLabel = nullptr;
    wxTextCtrl* fileEdit = nullptr;         // no-file layout only
    wxStaticText* filePathLabel = nullptr;  // with-file layout only
    wxButton* browseButton = nullptr;       // no-file layout only
    wxStaticText* pathVerdictText = nullptr;  // no-file layout only
    wxStaticText* keyLabel = nullptr;
    wxTextCtrl* passwordEdit = nullptr;  // rebuilt when the show-password box is toggled
    wxCheckBox* showPasswordCheck = nullptr;
    wxButton* actionButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxButton* createKeyButton = nullptr;
    wxFont headerFont;
    wxGauge* gauge = nullptr;
    wxChoice* keyChoice = nullptr;
    wxStaticText* infoText = nullptr;
    wxStaticText* statusText = nullptr;
    wxBitmapButton* cogButton = nullptr;
    wxPanel* buttonPanel = nullptr;
    wxPanel* separator = nullptr;
    // Set when the user has just chosen a file by Browse or by dropping; the next refresh moves the focus.
    bool focusPending = false;
    // From the action button until OperationFinished: a worker reads the model's file fields, so nothing
    // that would change them may be used.
    bool busy = false;
    // While busy: the size of the file being decrypted, for the status line; and whether the engine has
    // reported yet (before that the key is being derived and the gauge pulses).
    std::uintmax_t busyFileSize = 0;
    bool decrypting = false;
    // While the status line says where a decrypted copy went: the model's file at that time (empty after
    // the decryption of a typed path, which empties the window).
    std::optional<std::wstring> decryptedFrom;
    // The file whose password was just refused, while the status line says so; empty otherwise.
    std::wstring wrongPasswordFile;
    wxTimer pulseTimer;  // keeps the gauge moving until the first report (GTK moves it one step per Pulse)
    // From a keystroke in the path box until the typed path is judged: the path is the user's, not yet the
    // model's. The timer judges it after a pause; every keystroke starts it again.
    bool pathTyped = false;
    wxTimer judgeTimer;
    // Set when the path was judged because the user left the box: the refresh that follows does not pull
    // the focus back into it.
    bool leftPathBox = false;

    wxImagePanel* headerPanel = nullptr;
    int labelWidth = 0;  // the common width of the row labels, so that the entries line up
    std::shared_ptr<CryptProgressForwarder> progressForwarder;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace tarvex::flvx
