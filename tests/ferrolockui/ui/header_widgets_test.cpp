// The header strip's two widgets: where the image panel puts its picture, its stretch cache, and the
// transparent text that draws its label unchanged over the picture.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/settings.h>

#include "gui_test_support.h"
#include "ui/ImagePanel.h"
#include "ui/Images.h"
#include "ui/TransparentText.h"

namespace {

using namespace tarvex::flvx;

const wxColour kHeaderRed(200, 16, 46);
const wxColour kCanvas(0, 0, 255);  // a colour the pictures do not use

// Draws the panel (as its paint handler does) onto a canvas of the given size filled with kCanvas.
wxImage DrawPanel(wxImagePanel& panel, const wxSize& size) {
    wxBitmap canvas(size);
    {
        wxMemoryDC dc(canvas);
        dc.SetBackground(wxBrush(kCanvas));
        dc.Clear();
        panel.Draw(dc);
    }
    return canvas.ConvertToImage();
}

wxColour PixelAt(const wxImage& image, int x, int y) {
    return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
}

class HeaderWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "header");
        header = LoadHeaderImage();
        ASSERT_TRUE(header->IsOk());
    }
    void TearDown() override {
        frame->Destroy();
        fltest::ProcessGuiEvents();
    }

    wxImagePanel* MakePanel(int mode, const wxSize& size) {
        return new wxImagePanel(frame, std::make_unique<wxImage>(header->Copy()), size, mode);
    }

    wxFrame* frame = nullptr;
    std::unique_ptr<wxImage> header;
};

struct PlacementCase {
    int mode;
    int areaWidth;
    int imageWidth;
    int expectedX;
};

void PrintTo(const PlacementCase& testCase, std::ostream* out) {
    *out << "mode " << testCase.mode << ", area " << testCase.areaWidth << ", image " << testCase.imageWidth;
}

class DrawPositionTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(DrawPositionTest, PlacesThePictureAtTheTop) {
    const PlacementCase& placement = GetParam();
    EXPECT_EQ(wxImagePanel::DrawPosition(placement.mode, placement.areaWidth, placement.imageWidth),
              wxPoint(placement.expectedX, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DrawPositionTest,
    ::testing::Values(PlacementCase{0, 700, 500, 0},      // top-left
                      PlacementCase{1, 500, 500, 0},      // main window: the whole width
                      PlacementCase{1, 700, 500, 200},    // wider window: background at the left
                      PlacementCase{1, 300, 500, -200},   // dialogs: the right 300 columns
                      PlacementCase{2, 700, 500, 100},    // top-centre
                      PlacementCase{2, 301, 500, -100},   // integer halves: 150 - 250
                      PlacementCase{2, 501, 499, 1},      // 250 - 249
                      PlacementCase{3, 700, 500, 0}));    // stretched: always the corner

// Mode 1, drawn for real: the picture's top rows, right edge on the panel's right edge, with the canvas
// (the panel's background) left of it.
class RightAlignedHeaderTest : public HeaderWidgetsTest, public ::testing::WithParamInterface<int> {};

TEST_P(RightAlignedHeaderTest, ShowsThePictureAtTheRight) {
    const int width = GetParam();
    wxImagePanel* panel = MakePanel(wxImagePanel::TopRight, wxSize(width, 60));
    const wxImage drawn = DrawPanel(*panel, wxSize(width, 60));
    const int offset = width - header->GetWidth();
    int mismatches = 0;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < width; ++x) {
            const wxColour expected = x < offset ? kCanvas : PixelAt(*header, x - offset, y);
            if (PixelAt(drawn, x, y) != expected && ++mismatches <= 3) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << PixelAt(drawn, x, y).GetAsString().c_str()
                              << ", expected " << expected.GetAsString().c_str();
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(PanelWidths, RightAlignedHeaderTest, ::testing::Values(500, 300, 720));

TEST_F(HeaderWidgetsTest, EmptyImageLeavesTheBackground) {
    auto* panel = new wxImagePanel(frame, std::make_unique<wxImage>(), wxSize(300, 60), wxImagePanel::TopRight);
    const wxImage drawn = DrawPanel(*panel, wxSize(300, 60));
    EXPECT_EQ(PixelAt(drawn, 0, 0), kCanvas);
    EXPECT_EQ(PixelAt(drawn, 299, 59), kCanvas);

    auto* stretched = new wxImagePanel(frame, std::make_unique<wxImage>(), wxSize(100, 50), wxImagePanel::Stretch);
    EXPECT_EQ(PixelAt(DrawPanel(*stretched, wxSize(100, 50)), 50, 25), kCanvas);
}

TEST_F(HeaderWidgetsTest, StretchModeRepaintsFromTheCacheUntilTheSizeChanges) {
    wxImagePanel* panel = MakePanel(wxImagePanel::Stretch, wxSize(100, 50));
    EXPECT_FALSE(panel->ScaledBitmap().IsOk());

    const wxImage first = DrawPanel(*panel, wxSize(100, 50));
    const wxBitmap cached = panel->ScaledBitmap();
    ASSERT_TRUE(cached.IsOk());
    EXPECT_EQ(cached.GetSize(), wxSize(100, 50));
    // The whole picture, squeezed: its left edge is plain red, and nothing of the canvas shows.
    EXPECT_EQ(PixelAt(first, 0, 0), kHeaderRed);
    EXPECT_NE(PixelAt(first, 99, 49), kCanvas);

    DrawPanel(*panel, wxSize(100, 50));
    EXPECT_TRUE(panel->ScaledBitmap().IsSameAs(cached)) << "same size: the kept bitmap is drawn again";

    DrawPanel(*panel, wxSize(120, 50));
    EXPECT_FALSE(panel->ScaledBitmap().IsSameAs(cached));
    EXPECT_EQ(panel->ScaledBitmap().GetSize(), wxSize(120, 50));

    const wxBitmap wider = panel->ScaledBitmap();
    DrawPanel(*panel, wxSize(120, 60));
    EXPECT_FALSE(panel->ScaledBitmap().IsSameAs(wider)) << "a change of height alone scales again";
}

TEST_F(HeaderWidgetsTest, PanelIsCreatedAsAHeaderPanel) {
    wxImagePanel* panel = MakePanel(wxImagePanel::TopRight, wxSize(300, 60));
    EXPECT_EQ(panel->GetSize(), wxSize(300, 60));
    EXPECT_EQ(panel->GetName(), "panel");
    EXPECT_TRUE(panel->HasFlag(wxTAB_TRAVERSAL));
    EXPECT_TRUE(panel->HasFlag(wxNO_BORDER));
}

// The label as the control draws it, on white, in black.
wxImage DrawLabelOf(const wxTransparentText& text, const wxSize& size) {
    wxBitmap canvas(size);
    wxMemoryDC dc(canvas);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    text.DrawLabel(dc);
    dc.SelectObject(wxNullBitmap);
    return canvas.ConvertToImage();
}

// The expected picture: the string drawn plainly at (0, 0) in the control's font.
wxImage DrawPlain(const wxString& string, const wxFont& font, const wxSize& size) {
    wxBitmap canvas(size);
    wxMemoryDC dc(canvas);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetFont(font);
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(string, 0, 0);
    dc.SelectObject(wxNullBitmap);
    return canvas.ConvertToImage();
}

bool SamePixels(const wxImage& a, const wxImage& b) {
    return a.GetSize() == b.GetSize() &&
           std::equal(a.GetData(), a.GetData() + a.GetWidth() * a.GetHeight() * 3, b.GetData());
}

struct LabelCase {
    std::string label;
    long style;
    std::string withoutAmpersands;  // what a mnemonic-processing control would show
};

void PrintTo(const LabelCase& testCase, std::ostream* out) { *out << testCase.label; }

class TransparentTextTest : public HeaderWidgetsTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(TransparentTextTest, DrawsTheLabelUnchangedAtTheCorner) {
    const LabelCase& label = GetParam();
    const wxString text = wxString::FromUTF8(label.label);
    auto* control = new wxTransparentText(frame, wxID_ANY, text, wxPoint(12, 20), wxSize(250, 20), label.style);
    control->SetForegroundColour(*wxBLACK);
    EXPECT_TRUE(control->HasFlag(wxTRANSPARENT_WINDOW));
    EXPECT_EQ(control->GetWindowStyleFlag() & label.style, label.style);
    EXPECT_EQ(control->GetLabel(), text);

    const wxSize size(250, 20);
    const wxImage drawn = DrawLabelOf(*control, size);
    EXPECT_TRUE(SamePixels(drawn, DrawPlain(text, control->GetFont(), size)));
    EXPECT_FALSE(SamePixels(drawn, DrawPlain(wxString::FromUTF8(label.withoutAmpersands), control->GetFont(), size)));
}

INSTANTIATE_TEST_SUITE_P(
    Labels, TransparentTextTest,
    ::testing::Values(LabelCase{"&Open", 0, "Open"},
                      LabelCase{"&Open", wxALIGN_CENTRE_HORIZONTAL, "Open"},  // centring does not move it
                      LabelCase{"R&&D", wxALIGN_RIGHT, "R&D"},
                      LabelCase{"Über &", 0, "Über "}));

// On the screen: the header strip of a window, with the white title drawn over the picture. The title
// must be there (GTK's own label drawing is replaced), with its ampersand, and the picture around it.
TEST_F(HeaderWidgetsTest, HeaderStripOnScreenShowsPictureAndTitle) {
    frame->SetPosition(wxPoint(0, 0));
    auto* panel = MakePanel(wxImagePanel::TopRight, wxSize(500, 60));
    panel->SetBackgroundColour(kHeaderRed);
    auto* title = new wxTransparentText(panel, wxID_ANY, "&&&&&&&&", wxPoint(12, 20), wxSize(250, 20),
                                        wxALIGN_CENTRE_HORIZONTAL);
    wxFont bold = title->GetFont().Bold();
    title->SetFont(bold);
    title->SetForegroundColour(*wxWHITE);
    frame->SetClientSize(500, 60);
    frame->Show();

    // All eight white ampersands from the control's left edge on, as DrawText puts them; a native label
    // would show four ("&&" is one escaped "&"), centred.
    wxClientDC measure(title);
    measure.SetFont(bold);
    const int textWidth = measure.GetTextExtent("&&&&&&&&").GetWidth();

    wxImage screen;
    const auto painted = [&] {
        const wxRect area(panel->GetScreenPosition(), panel->GetSize());
        screen = fltest::CaptureScreen(area);
        if (!screen.IsOk()) return false;
        const auto whiteIn = [&](int left, int right) {
            int white = 0;
            for (int x = left; x < right; ++x) {
                for (int y = 20; y < 40; ++y) white += PixelAt(screen, x, y) == *wxWHITE ? 1 : 0;
            }
            return white;
        };
        const int eighth = textWidth / 8;
        return whiteIn(12, 12 + eighth) > 5 && whiteIn(12 + textWidth - eighth, 12 + textWidth) > 5 &&
               PixelAt(screen, 4, 4) == PixelAt(*header, 4, 4);
    };
    ASSERT_TRUE(fltest::ProcessGuiEventsUntil(painted))
        << "the header strip was not painted, or its title not from the left edge with every ampersand";
    // Right of the text, nothing white: the label is drawn from the control's left edge.
    for (int x = 12 + textWidth + 2; x < 12 + 250; ++x) {
        for (int y = 20; y < 40; ++y) {
            ASSERT_NE(PixelAt(screen, x, y), *wxWHITE) << x << "," << y;
        }
    }
    // Outside the text the picture shows through: the top-right corner is the picture's.
    EXPECT_EQ(PixelAt(screen, 499, 0), PixelAt(*header, 499, 0));
}

}  // namespace
