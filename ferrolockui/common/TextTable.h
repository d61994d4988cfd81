// Every text the user sees, in English and German, from one JSON document compiled into the program.
// The table is loaded once at start-up, before any window exists, and only read afterwards, so lookups
// from any thread need no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <wx/string.h>

namespace tarvex::flvx {

// Builds the process-wide table and chooses the language from the environment. True when this call
// built it; false when a table already existed (nothing changes) or the document has no members (no
// table: every text is empty).
bool LoadTextTable();

// The UTF-8 text of `key` in the chosen language; the English text when that one is missing or empty;
// empty when no table is loaded. A key missing in both languages throws
// boost::property_tree::ptree_bad_path ("No such node").
std::string GetText(const std::string& key);
std::wstring GetWideText(const std::string& key);
wxString GetUiText(const std::string& key);

// "de" when the locale's name (UserLocaleName) begins with "de" in any case, else "en".
std::string LanguageOfLocale(std::string_view localeName);
// The language of the first non-empty of LC_ALL, LC_MESSAGES and LANG, as UserLocaleName picks them
// on POSIX systems.
std::string ChooseLanguage(std::string_view lcAll, std::string_view lcMessages, std::string_view lang);

namespace detail {

// The embedded document, for checks of its contents.
std::string_view EmbeddedTextTableDocument();

// Loading from another document and starting over are for tests only: the program loads the embedded
// document once and keeps it until it ends.
bool LoadTextTableFromDocumentForTesting(std::string_view document);
void ResetTextTableForTesting();
// The locale name the next load takes instead of the user's (nullopt: the user's again).
void UseLocaleNameForTesting(std::optional<std::string> localeName);

}  // namespace detail

}  // namespace tarvex::flvx
