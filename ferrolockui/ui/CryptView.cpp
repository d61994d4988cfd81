#include "ui/CryptView.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "common/KeyItem.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "ui/Accessibility.h"
#include "ui/DialogFrame.h"
#include "ui/ImagePanel.h"
#include "ui/Images.h"
#include "ui/PasswordBox.h"
#include "ui/TransparentText.h"

namespace tarvex::flvx {

wxDEFINE_EVENT(EVT_CRYPT_PROGRESS, wxCommandEvent);

wxBEGIN_EVENT_TABLE(CryptView, wxFrame)
    EVT_MENU(wxID_ABOUT, CryptView::OnAbout)
    EVT_BUTTON(CryptView::kBrowseButtonId, CryptView::OnBrowse)
    EVT_BUTTON(wxID_OK, CryptView::OnAction)
    EVT_BUTTON(wxID_CANCEL, CryptView::OnCancel)
    EVT_BUTTON(CryptView::kCogButtonId, CryptView::OnCog)
    EVT_BUTTON(CryptView::kCreateKeyButtonId, CryptView::OnCreateKey)
    EVT_CHECKBOX(CryptView::kShowPasswordCheckId, CryptView::OnShowPassword)
    // Raised by whichever password box is current: the box is rebuilt with the same identifier.
    EVT_TEXT(CryptView::kPasswordEditId, CryptView::OnPasswordText)
    EVT_COMMAND(CryptView::kGaugeId, EVT_CRYPT_PROGRESS, CryptView::OnProgress)
    EVT_HYPERLINK(wxID_ABOUT, CryptView::OnAboutLink)
    EVT_MENU(wxID_HELP, CryptView::OnHelp)
    EVT_MENU(CryptView::kKeyListMenuId, CryptView::OnKeyList)
    EVT_MENU(CryptView::kOpenCopiesMenuId, CryptView::OnOpenCopies)
    EVT_CHOICE(CryptView::kKeyChoiceId, CryptView::OnKeySelected)
    EVT_TIMER(CryptView::kPulseTimerId, CryptView::OnPulse)
    EVT_TIMER(CryptView::kJudgeTimerId, CryptView::OnJudgeTimer)
    EVT_SYS_COLOUR_CHANGED(CryptView::OnSysColourChanged)
wxEND_EVENT_TABLE()

namespace {

constexpr long kFrameStyle = wxCAPTION | wxCLIP_CHILDREN | wxCLOSE_BOX | wxSYSTEM_MENU | wxRESIZE_BORDER;

const wxColour kHeaderRed(200, 16, 46);
const wxColour kInfoRed(255, 0, 0);

// The designed sizes; a control whose text needs more (a longer German label, a larger font) gets more.
constexpr int kHeaderWidth = 500;
constexpr int kHeaderHeight = 60;
constexpr int kHeaderTextLeft = 12;
constexpr int kLabelWidth = 80;
constexpr int kEntryWidth = 220;
constexpr int kPathWidth = 240;
constexpr int kCheckWidth = 320;
constexpr int kButtonWidth = 100;
constexpr int kCogWidth = 40;
constexpr int kGaugeWidth = 100;
constexpr int kGaugeHeight = 4;
constexpr int kButtonBarHeight = 49;
constexpr int kMargin = 12;
constexpr int kPulseIntervalMs = 50;

// The typed path for the file system; empty for text no file name can hold (a lone surrogate).
std::filesystem::path TypedPath(const std::wstring& path) {
    try {
        return PathFromWide(path);
    } catch (const std::runtime_error&) {
        return {};
    }
}

// True when a file-system entry answers at the path; a path whose status cannot be read counts as absent.
bool PathAnswers(const std::wstring& path) {
    std::error_code error;
    const auto status = std::filesystem::status(TypedPath(path), error);
    return !error && std::filesystem::exists(status);
}

// The size of the file at the path in bytes; 0 when it cannot be read.
std::uintmax_t FileSizeAt(const std::wstring& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(TypedPath(path), error);
    return error ? 0 : size;
}

}  // namespace

// ---- progress from the worker thread ---------------------------------------------------------------

CryptProgressForwarder::CryptProgressForwarder(wxEvtHandler* targetWindow, wxObject* gaugeControl)
    : target(targetWindow), gauge(gaugeControl) {}

void CryptProgressForwarder::Report(float fraction) {
    const int thousandths = ToThousandths(fraction);
    std::lock_guard lock(mutex);
    if (target == nullptr) return;
    auto* event = new wxCommandEvent(EVT_CRYPT_PROGRESS, CryptView::kGaugeId);
    event->SetEventObject(gauge);
    event->SetInt(thousandths);
    wxQueueEvent(target, event);  // takes ownership; a queued event dies with its window
}

void CryptProgressForwarder::Disconnect() {
    std::lock_guard lock(mutex);
    target = nullptr;
    gauge = nullptr;
}

int CryptProgressForwarder::ToThousandths(float fraction) {
    if (!(fraction > 0.0f)) return 0;  // NaN included
    if (fraction >= 1.0f) return 1000;
    return static_cast<int>(fraction * 1000.0);
}

// ---- construction ----------------------------------------------------------------------------------

CryptView::CryptView(Model* viewModel)
    : wxFrame(nullptr, wxID_ANY, wxString(viewModel->ProductName()), wxDefaultPosition, wxDefaultSize, kFrameStyle,
              wxASCII_STR("frame")),
      model(viewModel),
      pulseTimer(this, kPulseTimerId),
      judgeTimer(this, kJudgeTimerId) {
    const wxIconBundle icons = LoadAppIcons();
    if (!icons.IsEmpty()) SetIcons(icons);  // the loader has logged what is missing
    model->Attach(this);

    BuildControls();
    BuildSizers();
    SetTabOrder();

    const wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    SetBackgroundColour(window);
    mainPanel->SetBackgroundColour(window);  // the content area is the window colour, the button bar grey
    headerPanel->Disable();
    separator->Disable();

    if (model->startMode != StartMode::Background) {
        DragAcceptFiles(true);
        Bind(wxEVT_DROP_FILES, &CryptView::OnDropFiles, this);
    }

    // Escape and Enter act for the whole window, whichever control has the focus.
    Bind(wxEVT_CHAR_HOOK, &CryptView::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &CryptView::OnClose, this);
    SetAccessibleNames();

    progressForwarder = std::make_shared<CryptProgressForwarder>(this, gauge);

    gauge->Hide();  // shown only while busy; its room is kept (FitToContent), so showing it moves nothing
    RefreshState();
    SetInitialFocus();
    Centre(wxBOTH);
    InitDialog();
}

CryptView::~CryptView() {
    // The toolkit moves the focus out of the box while it takes the window down, after this object's own
    // members are gone: nothing may be judged then.
    if (fileEdit != nullptr) fileEdit->Unbind(wxEVT_KILL_FOCUS, &CryptView::OnFileBoxLeft, this);
    judgeTimer.Stop();
    pulseTimer.Stop();
    progressForwarder->Disconnect();
    model->Detach(this);
}

void CryptView::BuildControls() {
    const bool withFile = model->processingMode != ProcessingMode::None;

    mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
                            wxASCII_STR("panel"));

    headerPanel = new wxImagePanel(mainPanel, LoadHeaderImage(), FromDIP(wxSize(kHeaderWidth, kHeaderHeight)),
                                   wxImagePanel::TopRight);
    headerPanel->SetBackgroundColour(kHeaderRed);
    // Sized to its text by SetHeaderLine (a fixed 500 pixels would reach past the strip's right edge).
    headerText = new wxTransparentText(headerPanel, kHeaderTextId, wxEmptyString,
                                       FromDIP(wxPoint(kHeaderTextLeft, 20)),
                                       wxDefaultSize, 0);
    headerFont = headerText->GetFont();
    headerFont.SetPointSize(headerFont.GetPointSize() + 2);
    headerText->SetForegroundColour(*wxWHITE);
    headerText->SetFont(headerFont);

    fileLabel = new wxStaticText(mainPanel, kFileLabelId, GetUiText("crypt_file_label"), wxDefaultPosition,
                                 FromDIP(wxSize(kLabelWidth, -1)));
    if (withFile) {
        filePathLabel = new wxStaticText(mainPanel, kFileId, wxString(model->currentFile), wxDefaultPosition,
                                         FromDIP(wxSize(kPathWidth, -1)), wxST_ELLIPSIZE_MIDDLE);
    } else {
        fileEdit = new wxTextCtrl(mainPanel, kFileId, wxEmptyString, wxDefaultPosition,
                                  FromDIP(wxSize(kEntryWidth, -1)),
                                  wxTE_PROCESS_ENTER, wxDefaultValidator, wxASCII_STR("text"));
        fileEdit->Bind(wxEVT_TEXT, &CryptView::OnFileText, this);
        fileEdit->Bind(wxEVT_KILL_FOCUS, &CryptView::OnFileBoxLeft, this);
        browseButton = new wxButton(mainPanel, kBrowseButtonId, GetUiText("crypt_browse_button"), wxDefaultPosition,
                                    FromDIP(wxSize(kButtonWidth, -1)));
        KeepControlAtLeastWide(browseButton, kButtonWidth);
    }

    keyLabel = new wxStaticText(mainPanel, kKeyLabelId, GetUiText("crypt_passphrase_label"), wxDefaultPosition,
                                FromDIP(wxSize(kLabelWidth, -1)));
    passwordEdit = new wxTextCtrl(mainPanel, kPasswordEditId, wxEmptyString, wxDefaultPosition,
                                  FromDIP(wxSize(kEntryWidth, -1)), wxTE_PASSWORD);
    showPasswordCheck = new wxCheckBox(mainPanel, kShowPasswordCheckId, GetUiText("crypt_show_label"),
                                       wxDefaultPosition, FromDIP(wxSize(kCheckWidth, -1)));
    KeepControlAtLeastWide(showPasswordCheck, kCheckWidth);

    gauge = new wxGauge(mainPanel, kGaugeId, 1000, wxDefaultPosition,
                        FromDIP(wxSize(kGaugeWidth, kGaugeHeight)),
                        wxGA_HORIZONTAL);
    gauge->Pulse();

    keyChoice = new wxChoice(mainPanel, kKeyChoiceId, wxDefaultPosition, FromDIP(wxSize(kEntryWidth, -1)));
    FillKeyChoice();

    createKeyButton = new wxButton(mainPanel, kCreateKeyButtonId, GetUiText("add_key_button"), wxDefaultPosition,
                                   FromDIP(wxSize(kButtonWidth, -1)));
    KeepControlAtLeastWide(createKeyButton, kButtonWidth);
    infoText = new wxStaticText(mainPanel, wxID_ANY, GetUiText("add_key_info"));
    infoText->SetForegroundColour(kInfoRed);
    // Empty while idle, but always as high as one line: a text appearing moves nothing. A long path is
    // shortened in the middle rather than widening the window.
    statusText = new wxStaticText(mainPanel, kStatusTextId, wxASCII_STR("Ag"), wxDefaultPosition, wxDefaultSize,
                                  wxST_ELLIPSIZE_MIDDLE);
    statusText->SetMinSize(wxSize(FromDIP(kEntryWidth), statusText->GetBestSize().y));
    statusText->SetLabel(wxEmptyString);
    if (fileEdit != nullptr) {
        // Like the status line. Made after the entries, although it is shown under the path box: wx ties a
        // text to the control that follows it in the keyboard order, and the key row's label must stay the
        // one that names the password box.
        pathVerdictText = new wxStaticText(mainPanel, kPathVerdictId, wxASCII_STR("Ag"), wxDefaultPosition,
                                           wxDefaultSize, wxST_ELLIPSIZE_MIDDLE);
        pathVerdictText->SetForegroundColour(kHeaderRed);
        pathVerdictText->SetMinSize(wxSize(FromDIP(kEntryWidth), pathVerdictText->GetBestSize().y));
        pathVerdictText->SetLabel(wxEmptyString);
    }

    separator = new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, wxSize(FromDIP(kHeaderWidth), 1));
    separator->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    buttonPanel =
        new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(kHeaderWidth, kButtonBarHeight)));
    buttonPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));

    // A bundle: GTK picks the 48-pixel cog on a screen at double scale, so it stays sharp.
    cogButton = new wxBitmapButton(buttonPanel, kCogButtonId, LoadCogBundle(), wxDefaultPosition,
                                   FromDIP(wxSize(kCogWidth, -1)));
    KeepControlAtLeastWide(cogButton, kCogWidth);
    actionButton =
        new wxButton(buttonPanel, wxID_OK, GetUiText("ok"), wxDefaultPosition, FromDIP(wxSize(kButtonWidth, -1)));
    cancelButton =
        new wxButton(buttonPanel, wxID_CANCEL, GetUiText("cancel"), wxDefaultPosition,
                     FromDIP(wxSize(kButtonWidth, -1)));
    actionButton->SetDefault();

    // One width for the row labels, wide enough for every text they show, so that the entries line up.
    labelWidth = FromDIP(kLabelWidth);
    for (const char* key : {"crypt_passphrase_label", "crypt_select_key_label"}) {
        keyLabel->SetLabel(GetUiText(key));
        labelWidth = std::max(labelWidth, keyLabel->GetBestSize().x);
    }
    labelWidth = std::max(labelWidth, fileLabel->GetBestSize().x);
    fileLabel->SetMinSize(wxSize(labelWidth, -1));
    keyLabel->SetMinSize(wxSize(labelWidth, -1));
}

void CryptView::BuildSizers() {
    const int cv = wxALIGN_CENTER_VERTICAL;

    auto* headerRow = new wxBoxSizer(wxHORIZONTAL);
    headerRow->Add(headerPanel, 1, wxEXPAND | wxALL, 0);

    auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
    fileRow->Add(fileLabel, 0, cv, 0);
    if (fileEdit != nullptr) {
        fileRow->Add(fileEdit, 1, cv | wxLEFT | wxRIGHT, FromDIP(10));
        fileRow->Add(browseButton, 0, cv, 0);
    } else {
        fileRow->Add(filePathLabel, 1, cv | wxLEFT, FromDIP(10));
    }

    // The choice and the password box share this place; the state shows one of them.
    auto* keyBox = new wxBoxSizer(wxHORIZONTAL);
    keyBox->Add(keyChoice, 1, cv | wxLEFT | wxRIGHT, FromDIP(10));
    keyBox->Add(passwordEdit, 1, cv | wxLEFT, FromDIP(10));
    keyBox->Add(createKeyButton, 0, cv, 0);

    auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
    keyRow->Add(keyLabel, 0, cv, 0);
    keyRow->Add(keyBox, 1, cv | wxLEFT, 0);

    auto* checkRow = new wxBoxSizer(wxHORIZONTAL);
    checkRow->AddSpacer(labelWidth + FromDIP(10));  // under the entries
    checkRow->Add(showPasswordCheck, 0, 0, 0);

    const int rowFlags = wxEXPAND | wxLEFT | wxRIGHT;
    auto* content = new wxBoxSizer(wxVERTICAL);
    content->AddSpacer(FromDIP(30));
    content->Add(fileRow, 0, rowFlags, FromDIP(kMargin));
    if (pathVerdictText != nullptr) {
        auto* verdictRow = new wxBoxSizer(wxHORIZONTAL);
        verdictRow->AddSpacer(labelWidth + FromDIP(10));  // under the path box
        verdictRow->Add(pathVerdictText, 1, 0, 0);
        content->AddSpacer(FromDIP(2));
        content->Add(verdictRow, 0, rowFlags, FromDIP(kMargin));
        content->AddSpacer(FromDIP(6));
    } else {
        content->AddSpacer(FromDIP(20));
    }
    content->Add(keyRow, 0, rowFlags, FromDIP(kMargin));
    content->AddSpacer(FromDIP(10));
    content->Add(checkRow, 0, rowFlags, FromDIP(kMargin));
    content->AddSpacer(FromDIP(15));
    content->Add(infoText, 0, rowFlags, FromDIP(kMargin));
    auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
    statusRow->AddSpacer(labelWidth + FromDIP(10));  // under the entries, where the password was typed
    statusRow->Add(statusText, 1, 0, 0);
    // A sizer's border is one width for all its sides: the gap above is a spacer of its own, so that the
    // line starts under the entries.
    content->AddSpacer(FromDIP(kMargin / 2));
    content->Add(statusRow, 0, rowFlags, FromDIP(kMargin));
    content->AddSpacer(FromDIP(10));

    auto* gaugeRow = new wxBoxSizer(wxHORIZONTAL);
    gaugeRow->Add(gauge, 1, wxEXPAND | wxLEFT | wxRIGHT, 0);

    auto* bottom = new wxBoxSizer(wxVERTICAL);
    bottom->Add(gaugeRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 0);
    bottom->Add(separator, 0, wxEXPAND | wxALL, 0);

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(cogButton, 0, cv | wxLEFT, FromDIP(10));
    buttonRow->AddStretchSpacer(1);
    buttonRow->Add(actionButton, 0, wxTOP | wxBOTTOM, FromDIP(kMargin));
    buttonRow->AddSpacer(FromDIP(10));
    buttonRow->Add(cancelButton, 0, wxRIGHT | wxTOP | wxBOTTOM, FromDIP(kMargin));
    auto* buttonPanelSizer = new wxBoxSizer(wxVERTICAL);
    buttonPanelSizer->Add(buttonRow, 0, wxEXPAND, 0);
    buttonPanel->SetSizer(buttonPanelSizer);
    // As tall as the buttons with their margins need (the designed 49 pixels fit smaller buttons than GTK's).
    buttonPanel->SetMinSize(
        wxSize(FromDIP(kHeaderWidth), std::max(FromDIP(kButtonBarHeight), buttonPanelSizer->GetMinSize().y)));

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(headerRow, 0, wxEXPAND | wxBOTTOM, 0);
    mainSizer->Add(content, 1, wxEXPAND | wxALL, 0);
    mainSizer->Add(bottom, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(buttonPanel, 0, wxEXPAND | wxALL, 0);
    mainPanel->SetSizer(mainSizer);

    auto* frameSizer = new wxBoxSizer(wxHORIZONTAL);
    frameSizer->Add(mainPanel, 1, wxEXPAND | wxALL, 0);
    SetSizer(frameSizer);
}

// Keyboard order: path box, Browse, key choice, create-key button, then the password part.
void CryptView::SetTabOrder() {
    if (browseButton != nullptr) keyChoice->MoveAfterInTabOrder(browseButton);
    createKeyButton->MoveAfterInTabOrder(keyChoice);
}

// ---- model to window -------------------------------------------------------------------------------

void CryptView::Notify(Subject subject, const std::vector<std::wstring>&) {
    switch (subject) {
        case Subject::StateChanged:
        case Subject::KeysChanged:
            RefreshState();
            break;
        case Subject::OperationFinished: {
            const bool wasBusy = std::exchange(busy, false);
            pulseTimer.Stop();
            SetStatus(wxEmptyString, false);
            gauge->Hide();
            gauge->Pulse();
            // The controls locked while the worker ran come back as the model's state says.
            if (wasBusy) RefreshState();
            if (model->result == OperationResult::Decrypted) SetButtonCaption(cancelButton, GetUiText("close"));
            // The background start closes the window and opens the copy instead.
            if (wasBusy && model->result == OperationResult::Decrypted && model->startMode != StartMode::Background) {
                ShowDecryptedTo();
            }
            if (model->result == OperationResult::WrongPassword) ShowWrongPassword();
            if (wasBusy && model->result == OperationResult::Cancelled) {
                SetStatus(GetUiText("crypt_cancelled"), false);
                if (passwordEdit->IsShown()) passwordEdit->SetFocus();  // to try again
            }
            Layout();
            break;
        }
        default:
            break;
    }
}

void CryptView::RefreshState() {
    // The refusal belongs to the file whose password it was.
    if (!wrongPasswordFile.empty() &&
        (model->processingMode != ProcessingMode::DecryptWithPassword || model->currentFile != wrongPasswordFile)) {
        ClearWrongPassword();
    }
    // The line says where the last decrypted copy went until another file is chosen.
    if (decryptedFrom && model->currentFile != *decryptedFrom) SetStatus(wxEmptyString, false);
    infoText->SetLabel(GetUiText("add_key_info"));
    infoText->SetForegroundColour(kInfoRed);
    FillKeyChoice();

    const ProcessingMode mode = model->processingMode;
    const bool background = model->startMode == StartMode::Background;
    bool focusPassword = false;
    switch (mode) {
        case ProcessingMode::DecryptWithPassword:
            SetHeaderLine(GetUiText("crypt_info_decrypt"));
            SetButtonCaption(actionButton, GetUiText(background ? "label_open" : "crypt_button_decrypt"));
            actionButton->Enable();
            keyLabel->SetLabel(GetUiText("crypt_passphrase_label"));
            keyLabel->Show();
            keyChoice->Hide();
            passwordEdit->Show();
            showPasswordCheck->Show();
            createKeyButton->Hide();
            infoText->Hide();
            focusPassword = focusPending || background;
            break;
        case ProcessingMode::DecryptWithStoredKey:
            SetHeaderLine(GetUiText("crypt_info_decrypt"));
            SetButtonCaption(actionButton, GetUiText("crypt_button_decrypt"));
            actionButton->Enable();
            keyLabel->SetLabel(GetUiText("crypt_select_key_label"));
            keyLabel->Show();
            keyChoice->Show();
            keyChoice->Disable();  // the file's key, selected by FillKeyChoice
            passwordEdit->Hide();
            showPasswordCheck->Hide();
            createKeyButton->Show();
            createKeyButton->Disable();
            infoText->SetLabel(GetUiText("crypt_decrypt_key_available"));
            infoText->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
            infoText->Show();
            break;
        case ProcessingMode::None:
        default:
            SetHeaderLine(GetUiText("crypt_info_select_encrypted"));
            SetButtonCaption(actionButton, GetUiText("ok"));
            actionButton->Disable();
            keyLabel->SetLabel(GetUiText("crypt_select_key_label"));
            keyLabel->Show();
            keyChoice->Show();
            keyChoice->Enable(!keyChoice->IsEmpty());
            passwordEdit->ChangeValue(wxEmptyString);
            passwordEdit->Hide();
            showPasswordCheck->Hide();
            createKeyButton->Show();
            // Enabled again after a stored-key file, whose state disabled it: the window's state follows
            // the model's mode only.
            createKeyButton->Enable();
            infoText->Hide();
            break;
    }
    const bool passwordUsable = mode != ProcessingMode::DecryptWithStoredKey;
    showPasswordCheck->Enable(passwordUsable);
    passwordEdit->Enable(passwordUsable);
    // Only now: after a wrong password the box is still disabled from the busy state above, and a disabled
    // control cannot take the focus.
    if (focusPassword) passwordEdit->SetFocus();

    focusPending = false;
    SetButtonCaption(cancelButton, GetUiText("cancel"));
    cancelButton->Enable();
    cogButton->Enable();

    if (filePathLabel != nullptr) {
        filePathLabel->SetLabelText(wxString(model->currentFile));  // an ampersand is shown, not a mnemonic
    } else {
        fileEdit->Enable();
        browseButton->Enable();
        // A path being typed is the user's until it is judged: nothing the model held before replaces it.
        const bool typing = pathTyped;
        // The model keeps the absolute form of what was typed: the box keeps the user's own text while it
        // names the same file. SetValue raises wxEVT_TEXT; the handler finds the path unchanged.
        if (!typing && Model::AbsolutePath(fileEdit->GetValue().ToStdWstring()) != model->currentFile) {
            fileEdit->SetValue(wxString(model->currentFile));
        }
        if (!typing) ShowPathVerdict();
        // Only when the box does not have the focus already: GTK selects all of a box that is given the
        // focus, and the next keystroke of a path being typed would replace it. Never back into the box
        // the user has just left.
        if (!PathAnswers(model->currentFile) && wxWindow::FindFocus() != fileEdit && !leftPathBox) fileEdit->SetFocus();
        leftPathBox = false;
    }

    LinkLabels();
    ApplyBusyState();
    FitToContent();
}

// While a worker runs it reads the model's file, password, mode and key: nothing that would change them,
// and no second start, may be used until OperationFinished.
void CryptView::ApplyBusyState() {
    if (!busy) return;
    // The cog's menu leads to the key dialogs, whose operations must not run beside the worker.
    for (wxWindow* control : std::initializer_list<wxWindow*>{actionButton, fileEdit, browseButton, keyChoice,
                                                              passwordEdit, showPasswordCheck, createKeyButton,
                                                              cogButton}) {
        if (control != nullptr) control->Disable();
    }
}

// Gives the window at least the size its content needs, and the content's size as the minimum. A shown
// window the user has made larger keeps its size: a refresh (one per typed character) must not snap it
// back. A window not shown yet takes exactly its content's size. The gauge's room is counted while it
// is hidden, so that showing it moves nothing.
void CryptView::FitToContent() {
    mainPanel->InvalidateBestSize();
    wxSize needed = GetSizer()->GetMinSize();
    if (!gauge->IsShown()) needed.y += gauge->GetEffectiveMinSize().y;
    SetMinClientSize(wxDefaultSize);
    const wxSize current = IsShown() ? GetClientSize() : wxSize(0, 0);
    SetClientSize(wxSize(std::max(current.x, needed.x), std::max(current.y, needed.y)));
    SetMinClientSize(needed);
    Layout();
}

// The header line is as large as its text in the header font, so that none of it is cut off and it never
// reaches past the strip's right edge; it stays centred in the strip's height. The size is measured from
// the font rather than asked of the label, which GTK updates for a new font only later.
void CryptView::SetHeaderLine(const wxString& text) {
    headerText->SetLabel(text);
    // Two pixels for the rounding of the font's metrics.
    const wxSize extent = headerText->GetTextExtent(text) + wxSize(2, 2);
    const wxSize best = headerText->GetBestSize();
    const int height = std::max(extent.y, best.y);
    headerText->SetSize(FromDIP(kHeaderTextLeft), std::max(0, (FromDIP(kHeaderHeight) - height) / 2),
                        std::max(extent.x, best.x), height);
}

void CryptView::SetStatus(const wxString& text, bool error) {
    statusText->SetForegroundColour(error ? kHeaderRed : wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    statusText->SetLabelText(text);  // a file name's ampersand is shown, not a mnemonic
    statusText->SetToolTip(text);    // all of it, should the line shorten it
    decryptedFrom.reset();           // whatever the line said of a decrypted file, it says something else now
}

// Where the decrypted copy went; the line stays until another file is chosen.
void CryptView::ShowDecryptedTo() {
    SetStatus(wxString::Format(GetUiText("crypt_decrypted_to"), wxString(model->outputPath)), false);
    decryptedFrom = model->currentFile;
}

// What the model found the selected path to be, in red under the box; nothing for a file that opens.
void CryptView::ShowPathVerdict() {
    const char* key = nullptr;
    switch (model->pathVerdict) {
        case PathVerdict::None: break;
        case PathVerdict::Missing: key = "error_does_not_exist"; break;
        case PathVerdict::Folder: key = "crypt_path_folder"; break;
        case PathVerdict::NotEncrypted: key = "error_file_plain"; break;
        case PathVerdict::Damaged: key = "error_file_damaged"; break;
        case PathVerdict::Unreadable: key = "error_encryption_state"; break;
        case PathVerdict::KeyNotAvailable: key = "error_kek_not_available"; break;
        case PathVerdict::ClientInstalled: key = "error_ferrolock_installed"; break;
    }
    const wxString text = key != nullptr ? GetUiText(key) : wxString();
    pathVerdictText->SetLabelText(text);
    pathVerdictText->SetToolTip(text);  // the whole text, should the line shorten it
}

void CryptView::ShowWrongPassword() {
    wrongPasswordFile = model->currentFile;
    SetStatus(GetUiText("error_passphrase"), true);
    passwordEdit->SetFocus();
    passwordEdit->SelectAll();
}

void CryptView::ClearWrongPassword() {
    if (wrongPasswordFile.empty()) return;
    wrongPasswordFile.clear();
    SetStatus(wxEmptyString, false);
}

void CryptView::SetButtonCaption(wxButton* button, const wxString& caption) {
    button->SetLabel(caption);
    KeepControlAtLeastWide(button, kButtonWidth);
}

void CryptView::FillKeyChoice() {
    keyChoice->Clear();
    // Each item carries its KeyItem; the list is rebuilt at every refresh, so the pointers stay current.
    for (KeyItem& key : model->keys) {
        keyChoice->Append(wxString(GetKeyDisplayName(key.name)), static_cast<void*>(&key));
    }
    if (model->processingMode != ProcessingMode::DecryptWithPassword) SelectKey(model->kekId);
}

// Selects the key `guid`, or without one the last-used key, or else the first; the model's kekId
// follows the selection.
void CryptView::SelectKey(const std::wstring& guid) {
    if (keyChoice->IsEmpty()) return;
    const auto find = [this](const std::wstring& wanted) {
        for (unsigned int i = 0; i < keyChoice->GetCount(); ++i) {
            const KeyItem* item = KeyItemAt(static_cast<int>(i));
            if (item != nullptr && item->guid == wanted) return static_cast<int>(i);
        }
        return static_cast<int>(wxNOT_FOUND);
    };

    int index = 0;
    if (!guid.empty()) {
        index = find(guid);
        if (index == wxNOT_FOUND && model->processingMode == ProcessingMode::DecryptWithStoredKey) {
            // The file's key is stored but not in this list (read before another instance stored it):
            // showing another key, or handing its GUID to the decryption, would be wrong.
            keyChoice->SetSelection(wxNOT_FOUND);
            return;
        }
    } else {
        const std::wstring lastUsed = model->LastUsedKey();
        if (!lastUsed.empty()) index = find(lastUsed);
    }
    if (index == wxNOT_FOUND) index = 0;
    keyChoice->SetSelection(index);
    // Written only when it changes: a refresh while a worker reads the key must not write to it.
    const KeyItem* item = KeyItemAt(index);
    if (item != nullptr && model->kekId != item->guid) model->kekId = item->guid;
}

// The KeyItem of a choice item while it is still the model's item at that place; null otherwise (the
// model's list was read again and the choice not yet refilled).
const KeyItem* CryptView::KeyItemAt(int index) const {
    if (index < 0 || static_cast<unsigned int>(index) >= keyChoice->GetCount()) return nullptr;
    const auto* item = static_cast<const KeyItem*>(keyChoice->GetClientData(static_cast<unsigned int>(index)));
    const auto& keys = model->keys;
    if (static_cast<size_t>(index) >= keys.size() || item != &keys[static_cast<size_t>(index)]) return nullptr;
    return item;
}

// ---- user commands ---------------------------------------------------------------------------------

// A keystroke in the path box. The path is judged once the user is done with it: a path typed one key at
// a time passes through names that exist but are not the file meant ("notes.txt" on the way to
// "notes.txt.ferrox"), and a verdict on each would interrupt the typing.
void CryptView::OnFileText(wxCommandEvent&) {
    if (busy) return;
    if (Model::AbsolutePath(fileEdit->GetValue().ToStdWstring()) == model->currentFile) {
        // Set by a refresh, or typed back to what was judged.
        pathTyped = false;
        judgeTimer.Stop();
        return;
    }
    pathVerdictText->SetLabelText(wxEmptyString);  // it spoke of the path as it was
    pathTyped = true;
    judgeTimer.StartOnce(kJudgeDelayMs);
}

void CryptView::OnFileBoxLeft(wxFocusEvent& event) {
    event.Skip();  // the toolkit ends the box's editing too
    if (JudgeTypedPath()) leftPathBox = true;
}

void CryptView::OnJudgeTimer(wxTimerEvent&) { JudgeTypedPath(); }

bool CryptView::JudgeTypedPath() {
    if (!pathTyped) return false;
    pathTyped = false;
    judgeTimer.Stop();
    if (busy || fileEdit == nullptr) return false;
    std::wstring typed = fileEdit->GetValue().ToStdWstring();
    if (const std::optional<std::wstring> path = Model::PathOfFileUri(typed)) {
        // A URI pasted from a file manager: the box shows the path it names.
        typed = *path;
        fileEdit->ChangeValue(wxString(typed));
        fileEdit->SetInsertionPointEnd();
    }
    if (Model::AbsolutePath(typed) == model->currentFile) return false;
    model->SetFile(typed, FileOrigin::Typed);
    return true;
}

void CryptView::OnDropFiles(wxDropFilesEvent& event) {
    if (busy) return;
    const int count = event.GetNumberOfFiles();
    if (count == 1) {
        // The dropped file replaces what was being typed.
        pathTyped = false;
        judgeTimer.Stop();
        focusPending = true;
        model->SetFile(event.GetFiles()[0].ToStdWstring());
    } else if (count > 1) {
        Announce(Subject::MultipleFiles);
    }
}

void CryptView::OnBrowse(wxCommandEvent&) {
    if (busy) return;
    JudgeTypedPath();  // what was typed counts should the user not choose a file after all
    focusPending = true;
    Announce(Subject::BrowseFile);
}

void CryptView::OnAction(wxCommandEvent&) {
    if (busy) return;
    // A path typed and not judged yet is judged first; should it name another file than the window shows,
    // the window shows that one and waits for the next press.
    if (JudgeTypedPath() || model->processingMode == ProcessingMode::None) return;
    model->password = passwordEdit->GetValue().ToStdWstring();
    busy = true;
    // A new operation starts from an empty gauge; within it the gauge only moves forward. Until the
    // engine's first report the key is derived (seconds for a password) and nothing can be counted: the
    // gauge pulses.
    wrongPasswordFile.clear();
    busyFileSize = FileSizeAt(model->currentFile);
    decrypting = false;
    gauge->SetValue(0);
    gauge->Pulse();
    pulseTimer.Start(kPulseIntervalMs);
    SetStatus(model->processingMode == ProcessingMode::DecryptWithPassword ? GetUiText("progress_checking_password")
                                                                           : DecryptingText(0.0, busyFileSize),
              false);
    ApplyBusyState();
    // The entry that had the focus is disabled now, and the keys would reach nothing: Cancel, the one
    // control left, takes it, so that Escape and Enter on it stop the work.
    cancelButton->SetFocus();
    gauge->Show();
    Layout();
    Announce(Subject::ProcessFile);
}

// Escape is Cancel. Enter starts the action unless a button or the check box has the focus: those act on
// Enter themselves, and Enter on Cancel must not decrypt.
void CryptView::OnCharHook(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if (event.HasAnyModifiers()) {
        event.Skip();
        return;
    }
    if (key == WXK_ESCAPE && cancelButton->IsEnabled()) {
        PressButton(cancelButton);
        return;
    }
    const wxWindow* focus = wxWindow::FindFocus();
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && focus == fileEdit && fileEdit != nullptr && pathTyped) {
        // Enter ends the typing: the path is judged, and a file that opens moves the focus on, as a
        // dropped one does.
        focusPending = true;
        JudgeTypedPath();
        return;
    }
    const bool focusActsItself = dynamic_cast<const wxButton*>(focus) != nullptr ||
                                 dynamic_cast<const wxCheckBox*>(focus) != nullptr ||
                                 dynamic_cast<const wxChoice*>(focus) != nullptr;
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && !focusActsItself && actionButton->IsEnabled()) {
        PressButton(actionButton);
        return;
    }
    event.Skip();
}

void CryptView::PressButton(wxButton* button) {
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// With a file given at start the path needs no typing: the first keystroke belongs to the password, or,
// with a stored key, to the action button. Never the cog, which GTK would pick as the first focusable
// control of the button bar.
void CryptView::SetInitialFocus() {
    if (filePathLabel == nullptr) return;  // the path box took it in RefreshState
    if (passwordEdit->IsShown() && passwordEdit->IsEnabled()) {
        passwordEdit->SetFocus();
    } else if (actionButton->IsEnabled()) {
        actionButton->SetFocus();
    } else {
        cancelButton->SetFocus();
    }
}

// Names for assistive technology where the control shows no text of its own, and the key row's label tied
// to whichever control of the row is shown.
void CryptView::SetAccessibleNames() {
    SetAccessibleName(cogButton, GetUiText("accessible_menu_button"));
    SetAccessibleName(gauge, GetUiText("accessible_progress"));
    SetAccessibleName(headerPanel, GetUiText("program_name_reader"));
    LinkLabels();
}

// wx ties each label to the next control in the keyboard order when it realises that order, hidden
// controls included; so the label also moves right before the control it names.
void CryptView::LinkLabels() {
    if (fileEdit != nullptr) SetLabelFor(fileLabel, fileEdit);
    wxWindow* named = passwordEdit->IsShown() ? static_cast<wxWindow*>(passwordEdit) : keyChoice;
    keyLabel->MoveBeforeInTabOrder(named);
    SetLabelFor(keyLabel, named);
}

// Cancel during the work stops it at once (the worker, which cannot be interrupted while it derives the
// key, is let go and its result dropped): the background start's window closes, as it does without work;
// otherwise the window returns to its file, and a second Cancel ends the program.
void CryptView::OnCancel(wxCommandEvent&) {
    if (busy && model->startMode != StartMode::Background) {
        Announce(Subject::CancelOperation);
        return;
    }
    Announce(model->startMode == StartMode::Background ? Subject::CloseMainView : Subject::Exit);
}

// The close box: the toolkit closes the window. Work that runs is stopped first, as Cancel stops it in the
// background start; otherwise closing the window ends the program, the work with it.
void CryptView::OnClose(wxCloseEvent& event) {
    if (busy) Announce(model->startMode == StartMode::Background ? Subject::CloseMainView : Subject::Exit);
    event.Skip();
}

void CryptView::OnCog(wxCommandEvent&) {
    wxMenu menu;
    menu.Append(kKeyListMenuId, GetUiText("keylist_menu"));
    menu.Append(kOpenCopiesMenuId, GetUiText("open_copies_menu"));
    menu.AppendSeparator();
    menu.Append(wxID_ABOUT, wxString::Format(GetUiText("about_menu"), wxString(model->ProductName())));
    menu.Append(wxID_HELP, GetUiText("help_menu"));
    // Opens at the centre of the cog button.
    const wxPoint offset = cogButton->GetScreenPosition() - mainPanel->GetScreenPosition();
    const wxSize size = cogButton->GetSize();
    PopupMenu(&menu, offset.x + size.x / 2, offset.y + size.y / 2);
}

void CryptView::OnCreateKey(wxCommandEvent&) { Announce(Subject::ShowCreateKey); }

void CryptView::OnShowPassword(wxCommandEvent&) {
    Freeze();
    RebuildPasswordBox(keyLabel, passwordEdit, !showPasswordCheck->IsChecked());

    if (browseButton != nullptr) passwordEdit->MoveAfterInTabOrder(browseButton);
    keyLabel->MoveBeforeInTabOrder(passwordEdit);
    showPasswordCheck->MoveAfterInTabOrder(passwordEdit);
    LinkLabels();
    Thaw();
}

void CryptView::OnPasswordText(wxCommandEvent&) { ClearWrongPassword(); }

void CryptView::OnProgress(wxCommandEvent& event) {
    // A report queued just before the result may arrive after it: the finished state stays.
    if (!busy) return;
    const int value = std::clamp(event.GetInt(), 0, gauge->GetRange());
    if (!decrypting) {
        // The first report: the key fitted and the decryption runs; the gauge leaves its pulsing.
        decrypting = true;
        pulseTimer.Stop();
        gauge->SetValue(value);
    } else if (gauge->GetValue() < value) {
        gauge->SetValue(value);
    }
    SetStatus(DecryptingText(gauge->GetValue() / static_cast<double>(gauge->GetRange()), busyFileSize), false);
}

void CryptView::OnPulse(wxTimerEvent&) {
    if (busy && !decrypting) gauge->Pulse();
}

wxString CryptView::DecryptingText(double fraction, std::uintmax_t fileSize) {
    constexpr std::uintmax_t kKilobyte = 1000;
    constexpr std::uintmax_t kMegabyte = 1000 * kKilobyte;
    const bool megabytes = fileSize >= kMegabyte;
    const std::uintmax_t unit = megabytes ? kMegabyte : kKilobyte;
    const auto inUnits = [unit](std::uintmax_t bytes) { return (bytes + unit / 2) / unit; };
    const double held = fraction > 0.0 ? std::min(fraction, 1.0) : 0.0;  // NaN included
    // A file of a few bytes is not "0 KB".
    const std::uintmax_t total = fileSize > 0 ? std::max<std::uintmax_t>(inUnits(fileSize), 1) : 0;
    const std::uintmax_t done =
        std::min(inUnits(static_cast<std::uintmax_t>(held * static_cast<double>(fileSize))), total);
    return wxString::Format(GetUiText(megabytes ? "progress_decrypting_mb" : "progress_decrypting_kb"),
                            std::to_string(done), std::to_string(total));
}

void CryptView::ReportProgress(float fraction) { progressForwarder->Report(fraction); }

void CryptView::OnAbout(wxCommandEvent&) { Announce(Subject::ShowAbout); }

void CryptView::OnAboutLink(wxHyperlinkEvent&) { Announce(Subject::ShowAbout); }

void CryptView::OnHelp(wxCommandEvent&) { wxLaunchDefaultBrowser(GetUiText("url_help_reader")); }

void CryptView::OnKeyList(wxCommandEvent&) { Announce(Subject::ShowKeyList); }

void CryptView::OnOpenCopies(wxCommandEvent&) { Announce(Subject::ShowOpenCopies); }

void CryptView::OnKeySelected(wxCommandEvent&) {
    if (const KeyItem* item = KeyItemAt(keyChoice->GetSelection())) model->kekId = item->guid;
}

void CryptView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    separator->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    buttonPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    const wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    SetBackgroundColour(window);
    mainPanel->SetBackgroundColour(window);
    cogButton->SetBitmapLabel(LoadCogBundle());
    cogButton->SetBitmapPosition(wxLEFT);
    Refresh();
    event.Skip();  // the children hear of it too
}

}  // namespace tarvex::flvx
