// The embedded text table: its keys, the language choice, lookups with the English fallback.
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/TextTable.h"

namespace {

using namespace tarvex::flvx;

// Every key, in the order of the document.
const std::vector<std::string> kDocumentedKeys = {
    "about_link", "about_menu", "about_title", "about", "add_key_info", "add_key_button", "cancel", "close",
    "copyright", "create_new_key_title", "crypt_browse_button", "crypt_button_decrypt", "crypt_button_encrypt",
    "crypt_decrypt_key_available", "crypt_file_label", "crypt_info_encrypt", "crypt_info_decrypt",
    "crypt_info_select", "crypt_info_select_encrypted", "crypt_new_file_label", "crypt_passphrase_label",
    "crypt_select_key_label", "crypt_show_label", "error_create", "error_command_line", "error_does_not_exist",
    "error_integrity", "error_kdf_limit", "error_kek_not_available", "error_kek_not_derived", "error_multiple_files",
    "error_passphrase", "error_weak_passphrase", "error_empty_keyname", "error_file_plain", "error_generic", "error_hand_over",
    "error_keyname_exists", "error_launch_application", "error_ferrolock_installed", "error_encryption_state",
    "file_eula", "url_help", "url_help_reader", "help_menu", "label_company_homepage", "label_create",
    "label_keyname", "label_new_keyname", "label_license_agreement", "label_rename", "label_show_password",
    "label_delete", "grid_header_keyname", "grid_header_guid", "grid_header_internal_name", "grid_header_imported",
    "lable_third_party_licenses", "keylist_menu", "key_list_title", "notification_decrypt", "notification_copy_kept", "notification_encrypt",
    "notification_key_not_remembered", "notification_keyring_refused", "notification_keyring_refused_text",
    "notification_writeback_failed", "notification_writeback_failed_text",
    "notification_writeback_recovered", "ok", "plain_file_tag", "program_name", "program_name_reader", "reader_encrypt_not_supported",
    "select_file_extensions", "encrypted_file_extensions", "version", "delete_key_message", "label_rename_key",
    "windows_login_text", "account_login_text", "macos_login_text", "show_password_message", "label_open",
    "progress_checking_password", "progress_decrypting_kb", "progress_decrypting_mb", "splash_opening",
    "accessible_menu_button", "accessible_progress", "delete_key_button", "delete_key_consequence",
    "open_copies_menu", "open_copies_title", "open_copies_header_original", "open_copies_header_written",
    "open_copies_header_state", "open_copies_state_unchanged", "open_copies_state_written", "open_copies_state_waiting", "open_copies_state_failed",
    "open_copies_not_yet", "open_copies_empty", "open_copies_write_back", "open_copies_wipe",
    "open_copies_open_folder", "open_copies_wipe_unwritten", "open_copies_wipe_anyway", "open_copies_wipe_damaged", "open_copies_state_damaged", "open_copies_state_conflict", "open_copies_state_foreign", "conflict_file_label", "notification_conflict", "notification_conflict_text",
    "error_file_damaged", "writeback_failure_folder", "writeback_failure_disk_full", "writeback_failure_denied",
    "writeback_failure_read_only", "writeback_failure_gone", "writeback_failure_disk", "writeback_failure_other",
    "writeback_failure_unreadable", "writeback_failure_no_key", "password_rule_length", "password_rule_upper",
    "password_rule_lower", "password_rule_digit", "password_rule_other", "create_key_busy",
    "error_no_application", "error_no_application_kept", "tray_quit", "tray_tooltip", "tray_tooltip_one",
    "quit_unwritten", "quit_anyway",
    "crypt_path_folder", "crypt_decrypted_to", "notification_open_folder", "crypt_cancelled",
    "error_document_missing", "error_document_no_viewer"};

// Parses the embedded document and collects its keys as they come. The property tree keeps members
// in reading order and keeps duplicates, so a key that is added, dropped, moved or repeated fails
// the comparison; kDocumentedKeys has to change together with the document.
TEST(TextTableDocumentTest, HoldsEveryKeyInOrderWithBothLanguages) {
    std::istringstream stream{std::string(detail::EmbeddedTextTableDocument())};
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);

    std::vector<std::string> keys;
    for (const auto& [key, entry] : tree) {
        keys.push_back(key);
        std::vector<std::string> languages;
        for (const auto& [language, text] : entry) {
            languages.push_back(language);
            EXPECT_TRUE(text.empty()) << key << " has nested members";
            // Stricter than the lookup, which would cover an empty German text with the English
            // one: in the embedded document both must be filled.
            EXPECT_FALSE(text.data().empty()) << key << "." << language;
        }
        // Compares order as well as presence, so a third language, or German before English, fails
        // too.
        EXPECT_EQ(languages, (std::vector<std::string>{"en", "de"})) << key;
    }
    EXPECT_EQ(keys, kDocumentedKeys);
}

// Searches the raw document, before a JSON parser turns the escapes into characters. Other texts,
// such as crypt_browse_button, also end in an ellipsis, but theirs must stand in the document as
// the character itself.
TEST(TextTableDocumentTest, OnlyTheCreateButtonEscapesItsEllipsis) {
    const std::string_view document = detail::EmbeddedTextTableDocument();
    EXPECT_NE(document.find(R"("en": "C&reate\u2026")"), std::string_view::npos);
    EXPECT_NE(document.find(R"("de": "&Erzeugen\u2026")"), std::string_view::npos);
    size_t escapes = 0;
    // Starts again one past the last hit, so no escape is counted twice and the loop comes to an
    // end. Escapes of other characters count as well.
    for (size_t at = document.find("\\u"); at != std::string_view::npos; at = document.find("\\u", at + 1)) ++escapes;
    EXPECT_EQ(escapes, 2u);
}

// The locale values in their order of precedence and the language they must lead to; an empty
// string stands for a variable that names nothing.
struct LanguageCase {
    const char* label;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
};

void PrintTo(const LanguageCase& testCase, std::ostream* out) { *out << testCase.label; }

class LanguageChoiceTest : public ::testing::TestWithParam<LanguageCase> {};

// The values go in as arguments, so these cases neither read nor change the environment.
TEST_P(LanguageChoiceTest, FirstNonEmptyVariableDecidesByItsFirstTwoLetters) {
    const LanguageCase& c = GetParam();
    EXPECT_EQ(ChooseLanguage(c.lcAll, c.lcMessages, c.lang), c.language);
}

// The first non-empty value decides alone: C in LC_ALL gives English although both others name
// German. Case does not matter, so De_ch.utf8 is German, while dsb_DE begins with ds and a single
// d is too short; whatever is not German ends as English.
INSTANTIATE_TEST_SUITE_P(
    Locales, LanguageChoiceTest,
    ::testing::Values(LanguageCase{"german_utf8", "de_DE.UTF-8", "", "", "de"},
                      LanguageCase{"upper_case", "DE", "", "", "de"},
                      LanguageCase{"austrian_dash", "de-AT", "", "", "de"},
                      LanguageCase{"mixed_case_in_lang", "", "", "De_ch.utf8", "de"},
                      LanguageCase{"english", "en_US", "", "", "en"},
                      LanguageCase{"french", "fr_FR", "", "", "en"},
                      LanguageCase{"lower_sorbian", "dsb_DE", "", "", "en"},
                      LanguageCase{"one_letter", "d", "", "", "en"},
                      LanguageCase{"nothing_set", "", "", "", "en"},
                      LanguageCase{"lc_all_wins", "C", "de_DE", "de_DE", "en"},
                      LanguageCase{"messages_before_lang", "", "de_DE", "en_US", "de"},
                      LanguageCase{"lang_last", "", "", "de_DE.UTF-8", "de"}),
    [](const ::testing::TestParamInfo<LanguageCase>& param) { return std::string(param.param.label); });

// Starts every test without a table and with the locale of its own choosing.
class TextTableTest : public ::testing::Test {
protected:
    // The table outlives a single test, and a load is refused while one is installed, so a
    // leftover would make the next test's load fail.
    void SetUp() override { detail::ResetTextTableForTesting(); }
    void TearDown() override {
        detail::ResetTextTableForTesting();
        detail::UseLocaleNameForTesting(std::nullopt);
    }
    // Call it before loading: a new locale does not change a table that is already installed.
    static void UseLocale(const char* locale) { detail::UseLocaleNameForTesting(locale); }
};

struct TextCase {
    const char* key;
    const char* english;
    const char* german;
};

// Runs the same cases under both languages. Placeholders such as %s and %1% must come back
// unfilled, since GetText only looks the text up.
TEST_F(TextTableTest, TextsInBothLanguages) {
    const TextCase cases[] = {
        {"cancel", "&Cancel", "A&bbrechen"},
        {"ok", "&OK", "&OK"},
        {"add_key_button", "C&reate\u2026", "&Erzeugen\u2026"},
        {"crypt_browse_button", "&Browse\u2026", "&Auswählen\u2026"},
        {"about_menu", "&About %s", "Ü&ber %s"},
        {"delete_key_message", "Do you really want to delete key \"%1%\"?",
         "Soll der Schlüssel \"%1%\" wirklich gelöscht werden?"},
        {"show_password_message", "The password for key \"%1%\":\n\n%2%",
         "Das Passwort für den Schlüssel \"%1%\":\n\n%2%"},
        {"copyright", "Copyright © %s tarvex GmbH.\nAll rights reserved.",
         "Copyright © %s tarvex GmbH.\nAlle Rechte vorbehalten."},
        {"url_help_reader", "https://help.tarvex.com/docs/VixReader/en/", "https://help.tarvex.com/docs/VixReader/de/"},
        {"plain_file_tag", ".decrypted", ".decrypted"},
        {"file_eula", "EULA_en-US.pdf", "EULA_de-DE.pdf"},
        {"encrypted_file_extensions", "Encrypted files (%s)|%s", "Verschlüsselte Dateien (%s)|%s"},
    };
    UseLocale("en_GB.UTF-8");
    // Stops here if the load fails, as every lookup without a table would give an empty text and
    // bury the cause under a failure per case.
    ASSERT_TRUE(LoadTextTable());
    for (const auto& c : cases) EXPECT_EQ(GetText(c.key), c.english) << c.key;

    // Without this reset the second load would return false and the English texts would stay.
    detail::ResetTextTableForTesting();
    UseLocale("de_DE.UTF-8");
    ASSERT_TRUE(LoadTextTable());
    for (const auto& c : cases) EXPECT_EQ(GetText(c.key), c.german) << c.key;
}

// GetText hands out UTF-8 bytes, while these two must return decoded characters: the ß in the text
// of close is two bytes in the document and one character here.
TEST_F(TextTableTest, WideAndUiTextsAreDecodedFromUtf8) {
    UseLocale("de_DE.UTF-8");
    ASSERT_TRUE(LoadTextTable());
    EXPECT_EQ(GetWideText("close"), L"Schl&ießen");
    EXPECT_EQ(GetWideText("keylist_menu"), L"&Password-basierte Schlüssel\u2026");
    EXPECT_EQ(GetUiText("about_title"), wxString(L"Über %s"));
    EXPECT_EQ(GetUiText("program_name_reader"), wxString(L"tarvex Ferrolock Vix Reader"));
}

// The return value tells whether this call installed a table. The second call finds one, returns
// false and leaves the German texts, even though the locale now names English.
TEST_F(TextTableTest, SecondLoadChangesNothing) {
    UseLocale("de_DE.UTF-8");
    EXPECT_TRUE(LoadTextTable());
    UseLocale("en_US.UTF-8");
    EXPECT_FALSE(LoadTextTable());
    EXPECT_EQ(GetText("cancel"), "A&bbrechen");
}

TEST_F(TextTableTest, NoTableGivesEmptyTexts) {
    // Having no table is not an error: the lookups return empty texts, whereas a key missing from
    // a loaded table throws.
    EXPECT_EQ(GetText("cancel"), "");
    EXPECT_EQ(GetWideText("cancel"), L"");
    EXPECT_TRUE(GetUiText("cancel").empty());
    // A document without members installs nothing, so the next load still builds the table.
    EXPECT_FALSE(detail::LoadTextTableFromDocumentForTesting("{}"));
    EXPECT_EQ(GetText("cancel"), "");
    EXPECT_TRUE(LoadTextTable());
    EXPECT_EQ(GetText("cancel"), "&Cancel");
}

// Loads a small document in place of the embedded one to reach gaps that the embedded one must not
// have. An empty German text counts as missing, and a key with German alone works without any
// English text.
TEST_F(TextTableTest, MissingOrEmptyGermanFallsBackToEnglish) {
    UseLocale("de_AT.UTF-8");
    ASSERT_TRUE(detail::LoadTextTableFromDocumentForTesting(
        R"({"empty": {"en": "E", "de": ""}, "absent": {"en": "A"}, "german_only": {"de": "G"}})"));
    EXPECT_EQ(GetText("empty"), "E");
    EXPECT_EQ(GetText("absent"), "A");
    EXPECT_EQ(GetText("german_only"), "G");
}

TEST_F(TextTableTest, KeyMissingInBothLanguagesThrowsTheTreesError) {
    UseLocale("de_DE.UTF-8");
    ASSERT_TRUE(LoadTextTable());
    try {
        GetText("no_such_key");
        // FAIL leaves the test at once, so the English part below runs only after the German
        // lookup has thrown.
        FAIL() << "no exception";
    } catch (const boost::property_tree::ptree_bad_path& error) {
        // Looks for a part of the message only, so the rest of its wording may differ.
        EXPECT_NE(std::string(error.what()).find("No such node"), std::string::npos) << error.what();
    }
    // English only: a key without its English text fails the same way.
    detail::ResetTextTableForTesting();
    UseLocale("en_US.UTF-8");
    ASSERT_TRUE(detail::LoadTextTableFromDocumentForTesting(R"({"german_only": {"de": "G"}})"));
    // The fallback goes one way, from German to English. The same entry that gives G under a
    // German locale must throw here.
    EXPECT_THROW(GetText("german_only"), boost::property_tree::ptree_bad_path);
}

}  // namespace
