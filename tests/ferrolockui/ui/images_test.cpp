// The embedded pictures: the lookup by name, decoding them, and what a missing or damaged one does.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/imagpng.h>

#include "test_support.h"
#include "ui/Images.h"
#include "ui/Resources.h"

namespace {

using namespace tarvex::flvx;

struct PictureCase {
    std::string name;
    int width;
    int height;
    bool transparent;  // has an alpha channel with see-through pixels
};

// gtest finds this by argument-dependent lookup and names the picture in its messages; without it
// the struct would be shown as raw bytes.
void PrintTo(const PictureCase& picture, std::ostream* out) { *out << picture.name; }

class PictureTest : public ::testing::TestWithParam<PictureCase> {
protected:
    // The log capture is one shared instance, so lines left by earlier tests would break the check
    // for an empty log.
    void SetUp() override { fltest::LogCapture::Instance().Clear(); }
};

TEST_P(PictureTest, LoadsWithItsSize) {
    const PictureCase& picture = GetParam();
    const std::unique_ptr<wxBitmap> bitmap = LoadBitmap(picture.name);
    ASSERT_TRUE(bitmap->IsOk());
    EXPECT_EQ(bitmap->GetWidth(), picture.width);
    EXPECT_EQ(bitmap->GetHeight(), picture.height);
    const wxImage image = bitmap->ConvertToImage();
    // The fully transparent corner shows that the alpha channel survived decoding and the
    // conversion to a bitmap and back.
    if (picture.transparent) {
        ASSERT_TRUE(image.HasAlpha());
        EXPECT_EQ(image.GetAlpha(0, 0), 0) << "the corner is see-through";
    } else if (image.HasAlpha()) {
        EXPECT_EQ(image.GetAlpha(0, 0), 255);
    }
    EXPECT_TRUE(fltest::LogCapture::Instance().Lines().empty());
}

TEST_P(PictureTest, EmbeddedBytesAreTheCommittedFile) {
    // A stale build would carry old pictures.
    const std::span<const unsigned char> embedded = FindResource(GetParam().name);
    const std::vector<unsigned char> committed =
        fltest::ReadFileBytes(std::string(FL_TEST_SOURCE_DIR) + "/../ferrolockui/resources/" + GetParam().name);
    // The span is copied into a vector because std::span has no equality operator; the comparison
    // then covers both length and content.
    EXPECT_EQ(std::vector<unsigned char>(embedded.begin(), embedded.end()), committed);
}

// Each entry runs through both tests above. The sizes are written out here, so a picture replaced
// by one of other dimensions fails even when the embedded bytes match the file.
INSTANTIATE_TEST_SUITE_P(Resources, PictureTest,
                         ::testing::Values(PictureCase{"headerimage.png", 500, 193, false},
                                           PictureCase{"cog.png", 24, 24, true},
                                           PictureCase{"cog-2x.png", 48, 48, true},
                                           PictureCase{"splash.png", 460, 200, false},
                                           PictureCase{"appicon-256.png", 256, 256, true},
                                           PictureCase{"appicon-48.png", 48, 48, true},
                                           PictureCase{"appicon-32.png", 32, 32, true},
                                           PictureCase{"appicon-24.png", 24, 24, true},
                                           PictureCase{"appicon-16.png", 16, 16, true}));

TEST(ImageLoaderTest, NamedLoadersGiveTheirPictures) {
    const std::unique_ptr<wxImage> header = LoadHeaderImage();
    ASSERT_TRUE(header->IsOk());
    EXPECT_EQ(header->GetSize(), wxSize(500, 193));
    // The left part stays plain red, under the windows' title text.
    EXPECT_EQ(wxColour(header->GetRed(4, 4), header->GetGreen(4, 4), header->GetBlue(4, 4)), wxColour(200, 16, 46));
    EXPECT_EQ(LoadCogBitmap()->GetSize(), wxSize(24, 24));
    // The bundle offers the same cog twice as large for a screen at double scale.
    const wxBitmapBundle cog = LoadCogBundle();
    EXPECT_EQ(cog.GetDefaultSize(), wxSize(24, 24));
    EXPECT_EQ(cog.GetBitmap(wxSize(48, 48)).GetSize(), wxSize(48, 48));
    // The default 24 pixels at scale 2.0 ask for 48, the size of cog-2x.png.
    EXPECT_EQ(cog.GetPreferredBitmapSizeAtScale(2.0), wxSize(48, 48));
    EXPECT_EQ(LoadSplashBitmap()->GetSize(), wxSize(460, 200));
}

TEST(ImageLoaderTest, AppIconsHoldFiveSizes) {
    const wxIconBundle icons = LoadAppIcons();
    ASSERT_EQ(icons.GetIconCount(), 5u);
    for (const int size : {16, 24, 32, 48, 256}) {
        // FALLBACK_NONE accepts an exact size only; with a fallback, a missing size could be
        // answered by another icon and IsOk would still hold.
        const wxIcon icon = icons.GetIcon(wxSize(size, size), wxIconBundle::FALLBACK_NONE);
        EXPECT_TRUE(icon.IsOk()) << size;
        EXPECT_EQ(icon.GetWidth(), size);
    }
}

TEST(ImageLoaderTest, RegistersThePngHandlerItself) {
    // The handler may or may not be registered by now, depending on which tests ran before, so the
    // result is ignored and the next line checks the state that matters. Removing it forces the
    // load below to register it again.
    wxImage::RemoveHandler("PNG file");
    ASSERT_EQ(wxImage::FindHandler(wxBITMAP_TYPE_PNG), nullptr);
    EXPECT_TRUE(LoadCogBitmap()->IsOk());
    EXPECT_NE(wxImage::FindHandler(wxBITMAP_TYPE_PNG), nullptr);
    EXPECT_TRUE(LoadCogBitmap()->IsOk()) << "a second load finds the handler registered once";
}

TEST(ResourceLookupTest, IgnoresCase) {
    const std::span<const unsigned char> header = FindResource("headerimage.png");
    ASSERT_FALSE(header.empty());
    for (const char* name : {"HEADERIMAGE.PNG", "HeaderImage.png", "headerIMAGE.Png"}) {
        const std::span<const unsigned char> found = FindResource(name);
        // Comparing addresses, not just content, shows that every spelling leads to the same
        // embedded bytes.
        EXPECT_EQ(found.data(), header.data()) << name;
        EXPECT_EQ(found.size(), header.size()) << name;
    }
    EXPECT_TRUE(LoadBitmap("COG.PNG")->IsOk());
}

TEST(ResourceLookupTest, OnlyWholeNamesMatch) {
    // The near misses rule out looser matching: "cog" is only a prefix of a real name, "og.png"
    // only a suffix, and "cog.pngx" and "resources/cog.png" contain a whole name with something
    // added.
    for (const char* name : {"", "cog", "cog.png ", "cog.pngx", "og.png", "resources/cog.png"}) {
        EXPECT_TRUE(FindResource(name).empty()) << '"' << name << '"';
    }
}

// A missing or undecodable picture: an invalid bitmap and exactly one error line naming it.
enum class Broken { Missing, Truncated, NotPng };

// For Missing, the name is the key that is looked up; for the other two kinds it is only the label
// handed to the decoder for its error line.
struct BrokenCase {
    std::string description;
    Broken kind;
    std::string name;
};

void PrintTo(const BrokenCase& broken, std::ostream* out) { *out << broken.description; }

class BrokenPictureTest : public ::testing::TestWithParam<BrokenCase> {
protected:
    void SetUp() override { fltest::LogCapture::Instance().Clear(); }

    // Missing goes through the full lookup by name, while the other kinds pass their bytes
    // straight to the decoding step, so both places where a load can fail are exercised.
    static std::unique_ptr<wxBitmap> Load(const BrokenCase& broken) {
        const std::span<const unsigned char> cog = FindResource("cog.png");
        // Starts with a GIF signature, so a PNG decoder can reject it from the first bytes.
        const std::vector<unsigned char> notPng = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0};
        switch (broken.kind) {
            case Broken::Missing:
                return LoadBitmap(broken.name);
            case Broken::Truncated:
                // The first half of a real picture keeps the PNG signature, so the failure comes
                // later in decoding than for NotPng.
                return detail::BitmapFromPng(cog.first(cog.size() / 2), broken.name);
            case Broken::NotPng:
                return detail::BitmapFromPng(notPng, broken.name);
        }
        // Each enumerator returns above; a null pointer from here would stop the test at its
        // ASSERT_NE.
        return nullptr;
    }
};

TEST_P(BrokenPictureTest, GivesAnInvalidBitmapAndOneErrorLine) {
    const BrokenCase& broken = GetParam();
    const std::unique_ptr<wxBitmap> bitmap = Load(broken);
    // Failure is reported by an invalid bitmap, not a null pointer, so callers can use IsOk
    // without a null check first.
    ASSERT_NE(bitmap, nullptr);
    EXPECT_FALSE(bitmap->IsOk());

    const std::vector<fltest::LogLine> lines = fltest::LogCapture::Instance().Lines();
    // Must be an ASSERT, since the checks below index the first line; a second error line for the
    // same failure also fails here.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].module, "wxHelper");
    EXPECT_EQ(lines[0].level, FL_LOG_ERROR);
    EXPECT_EQ(lines[0].text, "Failed loading image " + broken.name + ".");
}

// "cog.png" and "splash.png" are names of intact pictures, yet these cases must fail: the result
// has to depend on the bytes passed in, and the name must appear only in the message, as in
// "Failed loading image splash.png."
INSTANTIATE_TEST_SUITE_P(Resources, BrokenPictureTest,
                         ::testing::Values(BrokenCase{"missing", Broken::Missing, "cog-missing.png"},
                                           BrokenCase{"truncated", Broken::Truncated, "cog.png"},
                                           BrokenCase{"not_a_png", Broken::NotPng, "splash.png"}));

}  // namespace
