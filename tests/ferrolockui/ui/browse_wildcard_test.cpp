// The file types Browse offers: which names each of them lets through, read the way GTK reads its
// patterns (case-sensitive), in both languages.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/filefn.h>

#include "gui_test_support.h"
#include "ui/BrowseWildcard.h"

namespace {

using namespace tarvex::flvx;

struct FileType {
    wxString description;
    std::vector<wxString> patterns;
};

std::vector<FileType> ParseWildcard(const wxString& wildcard) {
    wxArrayString descriptions, filters;
    const int count = wxParseCommonDialogsFilter(wildcard, descriptions, filters);
    std::vector<FileType> types;
    for (int index = 0; index < count; ++index) {
        FileType type{descriptions[static_cast<size_t>(index)], {}};
        wxString rest = filters[static_cast<size_t>(index)];
        while (!rest.empty()) {
            type.patterns.push_back(rest.BeforeFirst(';'));
            rest = rest.AfterFirst(';');
        }
        types.push_back(type);
    }
    return types;
}

bool Accepts(const FileType& type, const wxString& name) {
    for (const wxString& pattern : type.patterns) {
        if (wxMatchWild(pattern, name, false)) return true;
    }
    return false;
}

struct NameCase {
    const char* name;
    bool encrypted;  // let through by the first type
};

class BrowseWildcardTest : public ::testing::TestWithParam<const char*> {};

// The first type (the one the dialog starts with) takes both extensions as they are written; the
// second takes everything, for a file that lost its extension.
TEST_P(BrowseWildcardTest, OffersBothExtensionsThenEveryFile) {
    fltest::LanguageScope language(GetParam());
    const std::vector<FileType> types = ParseWildcard(BrowseWildcard());
    ASSERT_EQ(types.size(), 2u);
    EXPECT_NE(types[0].description.Find("*.ferrox"), wxNOT_FOUND) << types[0].description;
    EXPECT_NE(types[0].description.Find("*.ferrolock"), wxNOT_FOUND) << types[0].description;
    EXPECT_NE(types[0].description, types[1].description);

    const NameCase names[] = {
        {"report.pdf.ferrox", true},       {"report.pdf.ferrolock", true}, {"REPORT.PDF.FERROX", true},
        {"Report.pdf.FERROLOCK", true},    {"notes.Ferrox", true},         {"notes.FerroLock", true},
        {"notes.Ferrolock", true},         {".ferrox", true},              {"report.pdf", false},
        {"report.ferrox.pdf", false},      {"report.ferroxx", false},      {"report", false},
        {"report.ferrox~", false},         {"ferrox", false},
    };
    for (const NameCase& c : names) {
        EXPECT_EQ(Accepts(types[0], c.name), c.encrypted) << c.name;
        EXPECT_TRUE(Accepts(types[1], c.name)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(BrowseWildcard, BrowseWildcardTest, ::testing::Values("en_US.UTF-8", "de_DE.UTF-8"));

}  // namespace
