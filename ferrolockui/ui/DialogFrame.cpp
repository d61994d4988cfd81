#include "ui/DialogFrame.h"

#include <algorithm>

#include <wx/settings.h>

#include "ui/ImagePanel.h"
#include "ui/Images.h"
#include "ui/TransparentText.h"

namespace tarvex::flvx {
namespace {

const wxColour kHeaderRed(200, 16, 46);
constexpr int kHeaderWidth = 300;
constexpr int kHeaderHeight = 60;
constexpr int kHeaderTextLeft = 12;
constexpr int kHeaderTextTop = 20;
constexpr int kHeaderTextWidth = 250;
constexpr int kHeaderTextHeight = 20;
constexpr int kBarWidth = 450;
constexpr int kBarHeight = 49;
constexpr int kButtonWidth = 100;
constexpr int kButtonMargin = 12;

}  // namespace

DialogHeader MakeDialogHeader(wxWindow* parent, const wxString& text) {
    DialogHeader header;
    // Sizes are in pixels at 96 DPI; FromDIP makes them the screen's (at 200 % twice as many on Windows,
    // where the program draws at the monitor's scale; unchanged on GTK, which scales by itself).
    header.panel = new wxImagePanel(parent, LoadHeaderImage(), parent->FromDIP(wxSize(kHeaderWidth, kHeaderHeight)),
                                    wxImagePanel::TopRight);
    header.panel->SetBackgroundColour(kHeaderRed);
    header.line = new wxTransparentText(header.panel, wxID_ANY, wxEmptyString,
                                        parent->FromDIP(wxPoint(kHeaderTextLeft, kHeaderTextTop)),
                                        parent->FromDIP(wxSize(kHeaderTextWidth, kHeaderTextHeight)),
                                        wxALIGN_CENTRE_HORIZONTAL);
    wxFont font = header.line->GetFont();
    font.SetPointSize(font.GetPointSize() + 2);
    header.line->SetFont(font);
    header.line->SetForegroundColour(*wxWHITE);
    SetDialogHeaderLine(header.line, text);
    header.row = new wxBoxSizer(wxHORIZONTAL);
    header.row->Add(header.panel, 1, wxEXPAND | wxRIGHT, 0);
    return header;
}

// Measured from the font rather than asked of the label, which GTK updates for a new font only later;
// two pixels more for the rounding of the font's metrics.
void SetDialogHeaderLine(wxTransparentText* line, const wxString& text) {
    line->SetLabel(text);
    const wxSize extent = line->GetTextExtent(wxStripMenuCodes(text, wxStrip_Mnemonics)) + wxSize(2, 2);
    const int left = line->FromDIP(kHeaderTextLeft), top = line->FromDIP(kHeaderTextTop);
    const int stripHeight = line->FromDIP(kHeaderHeight);
    const int width = std::max(line->FromDIP(kHeaderTextWidth), extent.x);
    const int height = std::max(line->FromDIP(kHeaderTextHeight), extent.y);
    line->SetSize(left, std::max(0, std::min(top, stripHeight - height)), width, height);
    // The strip grows with the line, so that the line never reaches past its right edge.
    wxWindow* strip = line->GetParent();
    const int neededWidth = left + width + left;
    if (strip->GetMinSize().x < neededWidth) strip->SetMinSize(wxSize(neededWidth, stripHeight));
}

wxPanel* MakeSeparator(wxWindow* parent) {
    auto* separator = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(parent->FromDIP(kBarWidth), 1));
    separator->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    return separator;
}

DialogButtonBar MakeButtonBar(wxWindow* parent, wxWindowID firstId, const wxString& firstCaption,
                              const wxString& secondCaption) {
    DialogButtonBar bar;
    const int barWidth = parent->FromDIP(kBarWidth), barHeight = parent->FromDIP(kBarHeight);
    const int buttonWidth = parent->FromDIP(kButtonWidth), margin = parent->FromDIP(kButtonMargin);
    bar.panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(barWidth, barHeight));
    bar.panel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    bar.first = new wxButton(bar.panel, firstId, firstCaption, wxDefaultPosition, wxSize(buttonWidth, -1));
    bar.second = new wxButton(bar.panel, wxID_CANCEL, secondCaption, wxDefaultPosition, wxSize(buttonWidth, -1));
    KeepControlAtLeastWide(bar.first, kButtonWidth);
    KeepControlAtLeastWide(bar.second, kButtonWidth);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer(1);
    row->Add(bar.first, 0, wxTOP | wxBOTTOM, margin);
    row->AddSpacer(parent->FromDIP(10));
    row->Add(bar.second, 0, wxRIGHT | wxTOP | wxBOTTOM, margin);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 0, wxEXPAND, 0);
    bar.panel->SetSizer(sizer);
    // GTK's buttons are taller than the designed 25 pixels: the bar grows so that the margins stay.
    bar.panel->SetMinSize(wxSize(barWidth, std::max(barHeight, sizer->GetMinSize().y)));
    return bar;
}

void StackDialogFrame(wxWindow* dialog, wxPanel* mainPanel, const DialogHeader& header, wxSizer* content,
                      int contentProportion, wxSizer* aboveSeparator, wxWindow* separator, wxWindow* buttonPanel) {
    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(header.row, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(content, contentProportion, wxEXPAND | wxALL, 0);
    if (aboveSeparator != nullptr) mainSizer->Add(aboveSeparator, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(separator, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(buttonPanel, 0, wxEXPAND | wxALL, 0);
    mainPanel->SetSizer(mainSizer);
    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(mainPanel, 1, wxEXPAND | wxALL, 0);
    dialog->SetSizer(dialogSizer);
    header.panel->Disable();
    separator->Disable();
}

void KeepControlAtLeastWide(wxWindow* control, int width) {
    // Wider than its content needs: the width is pinned. Else nothing is pinned, and every layout asks the
    // control for its size then (GTK may answer a new label's size only after its next style pass).
    control->SetMinSize(wxDefaultSize);
    control->InvalidateBestSize();
    if (control->GetBestSize().x < control->FromDIP(width)) control->SetMinSize(wxSize(control->FromDIP(width), -1));
}

void ApplyDialogColours(wxWindow* dialog, wxWindow* buttonPanel, wxWindow* separator) {
    dialog->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    buttonPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    separator->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    dialog->Refresh();
}

}  // namespace tarvex::flvx
