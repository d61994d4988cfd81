/*
 * Keeps the program's user-visible texts in English and German and hands them out by key in three
 * string types. A load parses the JSON text into a property tree, fixes the language from the
 * locale at that moment, and stores both in one process-wide table. Every lookup goes through that
 * table, so a load has to succeed before the first text is asked for; until then lookups yield
 * empty strings. GetText does the search, and the wide and wxWidgets forms only convert its UTF-8
 * result. The functions in detail swap the document, the locale or the table under the same
 * loading code.
 */
#include "common/TextTable.h"

#include <memory>
#include <optional>
#include <sstream>
#include <utility>

// Boost 1.74's JSON reader still uses the global bind placeholders; asking for them by name keeps its
// deprecation note out of the build.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/TextConversion.h"
#include "common/UserLocale.h"

namespace tarvex::flvx {
namespace {

// The text table: each key has an "en" and a "de" text. Texts use the JSON escapes \n, \" and, for
// the create-key button, \u2026; every other non-ASCII character is plain UTF-8. Placeholders: %s and
// %d are filled by wxString::Format, %1% and %2% by Boost.Format.
constexpr std::string_view kDocument = R"json({
    "about_link": {
        "en": "https://www.tarvex.com",
        "de": "https://www.tarvex.com"
    },
    "about_menu": {
        "en": "&About %s",
        "de": "Ü&ber %s"
    },
    "about_title": {
        "en": "About %s",
        "de": "Über %s"
    },
    "about": {
        "en": "About",
        "de": "Über"
    },
    "add_key_info": {
        "en": "Please add a new key in order to encrypt a file.",
        "de": "Bitte erstellen Sie einen neuen Schlüssel um Dateien verschlüsseln zu können."
    },
    "add_key_button": {
        "en": "C&reate\u2026",
        "de": "&Erzeugen\u2026"
    },
    "cancel": {
        "en": "&Cancel",
        "de": "A&bbrechen"
    },
    "close": {
        "en": "&Close",
        "de": "Schl&ießen"
    },
    "copyright": {
        "en": "Copyright © %s tarvex GmbH.\nAll rights reserved.",
        "de": "Copyright © %s tarvex GmbH.\nAlle Rechte vorbehalten."
    },
    "create_new_key_title": {
        "en": "Create password-based key",
        "de": "Passwort-basierten Schlüssel erzeugen"
    },
    "crypt_browse_button": {
        "en": "&Browse…",
        "de": "&Auswählen…"
    },
    "crypt_button_decrypt": {
        "en": "&Decrypt",
        "de": "E&ntschlüsseln"
    },
    "crypt_button_encrypt": {
        "en": "&Encrypt",
        "de": "&Verschlüsseln"
    },
    "crypt_decrypt_key_available": {
        "en": "Key is already stored and will automatically be used for decryption.",
        "de": "Schlüssel ist bereits gespeichert und wird automatisch zur Entschlüsselung verwendet."
    },
    "crypt_file_label": {
        "en": "&File:",
        "de": "&Datei:"
    },
    "crypt_info_encrypt": {
        "en": "Create password protected file",
        "de": "Passwortgeschützte Datei erzeugen"
    },
    "crypt_info_decrypt": {
        "en": "Decrypt password protected file",
        "de": "Passwortgeschützte Datei entschlüsseln"
    },
    "crypt_info_select": {
        "en": "Select file for encryption or decryption",
        "de": "Datei zum Ver- oder Entschlüsseln auswählen"
    },
    "crypt_info_select_encrypted": {
        "en": "Select file for decryption",
        "de": "Datei zum Entschlüsseln auswählen"
    },
    "crypt_new_file_label": {
        "en": "&New file:",
        "de": "&Neue Datei:"
    },
    "crypt_passphrase_label": {
        "en": "&Password:",
        "de": "&Passwort:"
    },
    "crypt_select_key_label": {
        "en": "&Key:",
        "de": "&Schlüssel:"
    },
    "crypt_show_label": {
        "en": "&Show password",
        "de": "Passwort an&zeigen"
    },
    "error_create": {
        "en": "Could not create the file.",
        "de": "Die Datei konnte nicht erzeugt werden."
    },
    "error_command_line": {
        "en": "Command line error, file does not exist.",
        "de": "Fehler in der Kommandozeile, Datei existiert nicht."
    },
    "error_does_not_exist": {
        "en": "The file does not exist.",
        "de": "Die Datei existiert nicht."
    },
    "error_integrity": {
        "en": "The encrypted file has been tampered with.",
        "de": "Die verschlüsselte Datei wurde verändert."
    },
    "error_kdf_limit": {
        "en": "The file asks for a password check far more costly than any file needs. It may have been crafted to stall this computer and was not opened.",
        "de": "Die Datei verlangt eine weit aufwendigere Passwortprüfung, als irgendeine Datei braucht. Sie wurde womöglich gezielt so verändert, um diesen Computer aufzuhalten, und wurde nicht geöffnet."
    },
    "error_kek_not_available": {
        "en": "The key for the file is not available.",
        "de": "Der Schlüssel für die Datei ist nicht verfügbar."
    },
    "error_kek_not_derived": {
        "en": "The file is encrypted with a key that is not derived from a password.",
        "de": "Die Datei ist mit einem Schlüssel verschlüsselt, der nicht von einem Passwort abgeleitet ist."
    },
    "error_multiple_files": {
        "en": "Selecting multiple files is not supported. Only a single file can be used at once.",
        "de": "Das Auswählen mehrerer Dateien wird nicht unterstützt. Es kann immer nur eine einzelne Datei verwendet werden."
    },
    "error_passphrase": {
        "en": "The entered password is wrong.",
        "de": "Das eingegebene Passwort ist falsch."
    },
    "error_weak_passphrase": {
        "en": "The password does not meet the security requirements. \n\nIt must have a minimum of eight symbols and contain upper and lower case characters, numbers and special characters.",
        "de": "Das Passwort erfüllt nicht die Sicherheitsanforderungen. \n\nDas Passwort muss mindestens aus acht Zeichen bestehen und Groß- und Kleinbuchstaben, Zahlen und Sonderzeichen beinhalten."
    },
    "error_empty_keyname": {
        "en": "Please enter a key name. Empty key names are not allowed.",
        "de": "Bitte geben Sie einen Schlüsselnamen ein. Leere Schlüsselnamen sind nicht erlaubt."
    },
    "error_file_plain": {
        "en": "The file is not encrypted.",
        "de": "Die Datei ist nicht verschlüsselt."
    },
    "error_generic": {
        "en": "An unexpected error has occured.",
        "de": "Ein unerwarteter Fehler ist aufgetreten."
    },
    "error_hand_over": {
        "en": "The file could not be handed over to Vix Reader, which is already running:\n\n%s\n\nPlease open it again.",
        "de": "Die Datei konnte nicht an den bereits laufenden Vix Reader übergeben werden:\n\n%s\n\nBitte öffnen Sie sie erneut."
    },
    "error_keyname_exists": {
        "en": "A key with the same name is already stored.",
        "de": "Ein Schlüssel mit demselben Namen ist bereits gespeichert."
    },
    "error_launch_application": {
        "en": "Failed to start the editor application for the file.",
        "de": "Die Anwendung zum Editieren der Datei konnte nicht gestartet werden."
    },
    "error_ferrolock_installed": {
        "en": "Decryption of files is not supported if Ferrolock Client is installed.",
        "de": "Entschlüsselung von Dateien wird nicht unterstützt, wenn Ferrolock Client installiert ist."
    },
    "error_encryption_state": {
        "en": "Failed to determine the encryption state of the file.",
        "de": "Der Verschlüsselungsstatus der Datei kann nicht ermittelt werden."
    },
    "file_eula": {
        "en": "EULA_en-US.pdf",
        "de": "EULA_de-DE.pdf"
    },
    "url_help": {
        "en": "https://help.tarvex.com/docs/Vix/en/",
        "de": "https://help.tarvex.com/docs/Vix/de/"
    },
    "url_help_reader": {
        "en": "https://help.tarvex.com/docs/VixReader/en/",
        "de": "https://help.tarvex.com/docs/VixReader/de/"
    },
    "help_menu": {
        "en": "&Help",
        "de": "&Hilfe"
    },
    "label_company_homepage": {
        "en": "Company Website",
        "de": "Firmen Webseite"
    },
    "label_create": {
        "en": "C&reate",
        "de": "&Erzeugen"
    },
    "label_keyname": {
        "en": "&Key name:",
        "de": "&Schlüsselname:"
    },
    "label_new_keyname": {
        "en": "&New key name:",
        "de": "&Neuer Schlüsselname:"
    },
    "label_license_agreement": {
        "en": "License agreement",
        "de": "Lizenzvereinbarung"
    },
    "label_rename": {
        "en": "&Rename",
        "de": "&Umbenennen"
    },
    "label_show_password": {
        "en": "&Show password",
        "de": "Passwort an&zeigen"
    },
    "label_delete": {
        "en": "&Delete",
        "de": "&Löschen"
    },
    "grid_header_keyname": {
        "en": "Key name",
        "de": "Schlüssename"
    },
    "grid_header_guid": {
        "en": "GUID",
        "de": "GUID"
    },
    "grid_header_internal_name": {
        "en": "Internal name",
        "de": "Interner Name"
    },
    "grid_header_imported": {
        "en": "Imported/Renamed",
        "de": "Importiert/Umbenannt"
    },
    "lable_third_party_licenses": {
        "en": "Third-party licenses",
        "de": "Drittanbieterlizenzen"
    },
    "keylist_menu": {
        "en": "&Password-based Keys…",
        "de": "&Password-basierte Schlüssel…"
    },
    "key_list_title": {
        "en": "Password-based Keys",
        "de": "Passwort-basierte Schlüssel"
    },
    "notification_decrypt": {
        "en": "File decrypted",
        "de": "Datei entschlüsselt"
    },
    "notification_copy_kept": {
        "en": "Opened the copy with your changes that are not saved into the encrypted file yet",
        "de": "Die Kopie mit Ihren noch nicht in die verschlüsselte Datei gespeicherten Änderungen wurde geöffnet"
    },
    "notification_encrypt": {
        "en": "File encrypted",
        "de": "Datei verschlüsselt"
    },
    "notification_key_not_remembered": {
        "en": "The file was opened, but its key could not be remembered: the password will be asked for again next time",
        "de": "Die Datei wurde geöffnet, aber ihr Schlüssel konnte nicht gespeichert werden: Das Passwort wird beim nächsten Mal erneut abgefragt"
    },
    "notification_keyring_refused": {
        "en": "Your desktop keyring is locked or refused to keep the key of your stored passwords",
        "de": "Ihr Schlüsselbund ist gesperrt oder hat es abgelehnt, den Schlüssel Ihrer gespeicherten Passwörter aufzubewahren"
    },
    "notification_keyring_refused_text": {
        "en": "Your stored passwords still work: their key stays in a file of your data folder for now. Unlock the keyring (logging in again does so) and the key moves into it the next time.",
        "de": "Ihre gespeicherten Passwörter funktionieren weiter: Ihr Schlüssel bleibt vorerst in einer Datei Ihres Datenordners. Entsperren Sie den Schlüsselbund (eine neue Anmeldung tut das) und der Schlüssel zieht beim nächsten Mal dorthin um."
    },
    "notification_writeback_failed": {
        "en": "Your changes could not be saved into the encrypted file",
        "de": "Ihre Änderungen konnten nicht in die verschlüsselte Datei gespeichert werden"
    },
    "notification_writeback_failed_text": {
        "en": "%s\n%s\nThe plain copy keeps your changes; saving into the encrypted file is tried again with your next save.",
        "de": "%s\n%s\nDie unverschlüsselte Kopie behält Ihre Änderungen; beim nächsten Speichern wird es erneut versucht."
    },
    "notification_writeback_recovered": {
        "en": "Your changes are saved into the encrypted file again",
        "de": "Ihre Änderungen werden wieder in die verschlüsselte Datei gespeichert"
    },
    "ok": {
        "en": "&OK",
        "de": "&OK"
    },
    "plain_file_tag": {
        "en": ".decrypted",
        "de": ".decrypted"
    },
    "program_name": {
        "en": "tarvex Ferrolock Vix",
        "de": "tarvex Ferrolock Vix"
    },
    "program_name_reader": {
        "en": "tarvex Ferrolock Vix Reader",
        "de": "tarvex Ferrolock Vix Reader"
    },
    "reader_encrypt_not_supported": {
        "en": "The file is not encrypted.",
        "de": "Die Datei ist nicht verschlüsselt."
    },
    "select_file_extensions": {
        "en": "All files (%s)|%s",
        "de": "Alle Dateien (%s)|%s"
    },
    "encrypted_file_extensions": {
        "en": "Encrypted files (%s)|%s",
        "de": "Verschlüsselte Dateien (%s)|%s"
    },
    "version": {
        "en": "Version: %d.%d.%d.%d",
        "de": "Version: %d.%d.%d.%d"
    },
    "delete_key_message": {
        "en": "Do you really want to delete key \"%1%\"?",
        "de": "Soll der Schlüssel \"%1%\" wirklich gelöscht werden?"
    },
    "label_rename_key": {
        "en": "Rename key",
        "de": "Schlüssel umbenennen"
    },
    "windows_login_text": {
        "en": "Please verify your Windows user credentials to show the password.",
        "de": "Bitte verifizieren Sie Ihre Windows Benutzeranmeldeinformationen, um das Passwort anzuzeigen."
    },
    "account_login_text": {
        "en": "Please confirm the password of your user account to show the password.",
        "de": "Bitte bestätigen Sie das Passwort Ihres Benutzerkontos, um das Passwort anzuzeigen."
    },
    "macos_login_text": {
        "en": "verify your macOS user credentials, to show the password for the key",
        "de": "Ihre macOS Benutzeranmeldeinformationen verifizieren, um das Passwort für den Schlüssel anzuzeigen"
    },
    "show_password_message": {
        "en": "The password for key \"%1%\":\n\n%2%",
        "de": "Das Passwort für den Schlüssel \"%1%\":\n\n%2%"
    },
    "label_open": {
        "en": "&Open",
        "de": "&Öffnen"
    },
    "progress_checking_password": {
        "en": "Checking the password…",
        "de": "Das Passwort wird geprüft…"
    },
    "progress_decrypting_kb": {
        "en": "Decrypting – %s of %s KB",
        "de": "Entschlüsseln – %s von %s KB"
    },
    "progress_decrypting_mb": {
        "en": "Decrypting – %s of %s MB",
        "de": "Entschlüsseln – %s von %s MB"
    },
    "splash_opening": {
        "en": "Opening %s…",
        "de": "%s wird geöffnet…"
    },
    "accessible_menu_button": {
        "en": "Menu",
        "de": "Menü"
    },
    "accessible_progress": {
        "en": "Progress",
        "de": "Fortschritt"
    },
    "delete_key_button": {
        "en": "&Delete key",
        "de": "Schlüssel &löschen"
    },
    "delete_key_consequence": {
        "en": "Files encrypted with this key will ask for its password again.",
        "de": "Dateien, die mit diesem Schlüssel verschlüsselt sind, fragen dann wieder nach seinem Passwort."
    },
    "open_copies_menu": {
        "en": "&Open copies…",
        "de": "&Geöffnete Kopien…"
    },
    "open_copies_title": {
        "en": "Open copies",
        "de": "Geöffnete Kopien"
    },
    "open_copies_header_original": {
        "en": "Original",
        "de": "Original"
    },
    "open_copies_header_written": {
        "en": "Last written back",
        "de": "Zuletzt zurückgeschrieben"
    },
    "open_copies_header_state": {
        "en": "State",
        "de": "Zustand"
    },
    "open_copies_state_unchanged": {
        "en": "Unchanged since it was opened",
        "de": "Seit dem Öffnen unverändert"
    },
    "open_copies_state_written": {
        "en": "Written back",
        "de": "Zurückgeschrieben"
    },
    "open_copies_state_waiting": {
        "en": "Waiting to be written back",
        "de": "Wartet auf das Zurückschreiben"
    },
    "open_copies_state_failed": {
        "en": "Failed: %s",
        "de": "Fehlgeschlagen: %s"
    },
    "open_copies_not_yet": {
        "en": "Not yet",
        "de": "Noch nicht"
    },
    "open_copies_empty": {
        "en": "No plain copies are open.",
        "de": "Keine Klartextkopien geöffnet."
    },
    "open_copies_write_back": {
        "en": "&Write back now",
        "de": "Jetzt &zurückschreiben"
    },
    "open_copies_wipe": {
        "en": "&Stop watching and wipe the copy",
        "de": "Überwachung beenden und Kopie &löschen"
    },
    "open_copies_open_folder": {
        "en": "Open containing &folder",
        "de": "Enthaltenden &Ordner öffnen"
    },
    "open_copies_wipe_unwritten": {
        "en": "The copy of \"%s\" holds changes that are not written back to the original yet. Wiping it loses them.",
        "de": "Die Kopie von \"%s\" enthält Änderungen, die noch nicht in das Original zurückgeschrieben sind. Beim Löschen gehen sie verloren."
    },
    "open_copies_wipe_anyway": {
        "en": "&Wipe and lose the changes",
        "de": "Löschen und Änderungen &verwerfen"
    },
    "open_copies_wipe_damaged": {
        "en": "Writing the copy of \"%s\" back failed part way: that encrypted file is damaged, and this copy holds the only good version of its text. Wiping it loses the text for good.",
        "de": "Das Zurückschreiben der Kopie von \"%s\" ist mittendrin fehlgeschlagen: Diese verschlüsselte Datei ist beschädigt, und diese Kopie enthält die einzige intakte Fassung ihres Textes. Beim Löschen geht der Text endgültig verloren."
    },
    "open_copies_state_damaged": {
        "en": "Failed, the encrypted file is damaged and this copy holds the only good version: %s",
        "de": "Fehlgeschlagen, die verschlüsselte Datei ist beschädigt und diese Kopie enthält die einzige intakte Fassung: %s"
    },
    "open_copies_state_conflict": {
        "en": "Saved beside the original, which was changed elsewhere",
        "de": "Neben dem anderswo geänderten Original gespeichert"
    },
    "open_copies_state_foreign": {
        "en": "Not the program's: left as it is",
        "de": "Nicht vom Programm: bleibt unverändert"
    },
    "conflict_file_label": {
        "en": "conflict %s",
        "de": "Konflikt %s"
    },
    "notification_conflict": {
        "en": "Both versions kept: the encrypted file was changed elsewhere",
        "de": "Beide Fassungen behalten: Die verschlüsselte Datei wurde anderswo geändert"
    },
    "notification_conflict_text": {
        "en": "\"%s\" was changed elsewhere while you edited its copy. Your changes are saved as \"%s\"; the other version stays as it is.",
        "de": "\"%s\" wurde anderswo geändert, während Sie die Kopie bearbeitet haben. Ihre Änderungen sind als \"%s\" gespeichert; die andere Fassung bleibt unverändert."
    },
    "error_file_damaged": {
        "en": "The file is damaged: it begins as an encrypted file, but its header cannot be read. It cannot be opened.",
        "de": "Die Datei ist beschädigt: Sie beginnt wie eine verschlüsselte Datei, aber ihr Kopf kann nicht gelesen werden. Sie kann nicht geöffnet werden."
    },
    "writeback_failure_folder": {
        "en": "A folder now has the name of the encrypted file, so the changes cannot be saved into it.",
        "de": "Ein Ordner trägt jetzt den Namen der verschlüsselten Datei, daher können die Änderungen nicht in sie gespeichert werden."
    },
    "writeback_failure_disk_full": {
        "en": "The disk of the encrypted file is full. Free some space; the changes are saved as soon as there is room.",
        "de": "Der Datenträger der verschlüsselten Datei ist voll. Geben Sie Platz frei; die Änderungen werden gespeichert, sobald Platz ist."
    },
    "writeback_failure_denied": {
        "en": "Vix Reader is not allowed to write the encrypted file or its folder.",
        "de": "Vix Reader darf die verschlüsselte Datei oder ihren Ordner nicht schreiben."
    },
    "writeback_failure_read_only": {
        "en": "The encrypted file is on a disk that cannot be written to.",
        "de": "Die verschlüsselte Datei liegt auf einem Datenträger, der nicht beschrieben werden kann."
    },
    "writeback_failure_gone": {
        "en": "The folder of the encrypted file is no longer there.",
        "de": "Der Ordner der verschlüsselten Datei ist nicht mehr vorhanden."
    },
    "writeback_failure_disk": {
        "en": "The disk reported an error while the encrypted file was written.",
        "de": "Der Datenträger hat beim Schreiben der verschlüsselten Datei einen Fehler gemeldet."
    },
    "writeback_failure_other": {
        "en": "The encrypted file could not be written (%s).",
        "de": "Die verschlüsselte Datei konnte nicht geschrieben werden (%s)."
    },
    "writeback_failure_unreadable": {
        "en": "The encrypted file cannot be read to check that it is the one the copy came from.",
        "de": "Die verschlüsselte Datei kann nicht gelesen werden, um zu prüfen, ob die Kopie von ihr stammt."
    },
    "writeback_failure_no_key": {
        "en": "The key of the encrypted file is not stored.",
        "de": "Der Schlüssel der verschlüsselten Datei ist nicht gespeichert."
    },
    "password_rule_length": {
        "en": "At least 8 characters",
        "de": "Mindestens 8 Zeichen"
    },
    "password_rule_upper": {
        "en": "An upper-case letter (A–Z)",
        "de": "Ein Großbuchstabe (A–Z)"
    },
    "password_rule_lower": {
        "en": "A lower-case letter (a–z)",
        "de": "Ein Kleinbuchstabe (a–z)"
    },
    "password_rule_digit": {
        "en": "A digit (0–9)",
        "de": "Eine Ziffer (0–9)"
    },
    "password_rule_other": {
        "en": "Another character, such as ! or ä",
        "de": "Ein anderes Zeichen, etwa ! oder ä"
    },
    "create_key_busy": {
        "en": "Deriving the key from the password; this takes a few seconds…",
        "de": "Der Schlüssel wird aus dem Passwort abgeleitet; das dauert einige Sekunden …"
    },
    "error_no_application": {
        "en": "No application is set to open \"%s\", and none was chosen. Its decrypted copy has been wiped; the encrypted file is unchanged.",
        "de": "Für \"%s\" ist keine Anwendung eingerichtet, und es wurde keine gewählt. Die entschlüsselte Kopie wurde gelöscht; die verschlüsselte Datei ist unverändert."
    },
    "error_no_application_kept": {
        "en": "No application opened \"%s\". The copy holds changes that are not written back yet, so it is kept: it is listed in the open copies.",
        "de": "Keine Anwendung hat \"%s\" geöffnet. Die Kopie enthält noch nicht zurückgeschriebene Änderungen und bleibt deshalb erhalten: Sie steht in den geöffneten Kopien."
    },
    "tray_quit": {
        "en": "&Quit",
        "de": "&Beenden"
    },
    "tray_tooltip": {
        "en": "Vix Reader is watching %d open copies",
        "de": "Vix Reader überwacht %d geöffnete Kopien"
    },
    "tray_tooltip_one": {
        "en": "Vix Reader is watching 1 open copy",
        "de": "Vix Reader überwacht 1 geöffnete Kopie"
    },
    "quit_unwritten": {
        "en": "These copies hold changes that could not be written back to their encrypted files:\n\n%s\n\nIf you quit now, the copies are kept and written back when Vix Reader runs again. Until then the encrypted files do not hold these changes.",
        "de": "Diese Kopien enthalten Änderungen, die nicht in ihre verschlüsselten Dateien zurückgeschrieben werden konnten:\n\n%s\n\nWenn Sie jetzt beenden, bleiben die Kopien erhalten und werden zurückgeschrieben, sobald Vix Reader wieder läuft. Bis dahin enthalten die verschlüsselten Dateien diese Änderungen nicht."
    },
    "quit_anyway": {
        "en": "&Quit anyway",
        "de": "&Trotzdem beenden"
    },
    "crypt_path_folder": {
        "en": "This is a folder, not a file.",
        "de": "Das ist ein Ordner, keine Datei."
    },
    "crypt_decrypted_to": {
        "en": "Decrypted into %s",
        "de": "Entschlüsselt nach %s"
    },
    "notification_open_folder": {
        "en": "Open folder",
        "de": "Ordner öffnen"
    },
    "crypt_cancelled": {
        "en": "Cancelled: nothing was decrypted.",
        "de": "Abgebrochen: Es wurde nichts entschlüsselt."
    },
    "error_document_missing": {
        "en": "The document \"%s\" was not found. Installing the program again brings it back.",
        "de": "Das Dokument \"%s\" wurde nicht gefunden. Eine erneute Installation des Programms stellt es wieder her."
    },
    "error_document_no_viewer": {
        "en": "No application could open the document \"%s\". Install a program that shows files of its type (for a PDF file a PDF viewer), then try again.",
        "de": "Keine Anwendung konnte das Dokument \"%s\" öffnen. Installieren Sie ein Programm, das Dateien dieses Typs anzeigt (für eine PDF-Datei einen PDF-Betrachter), und versuchen Sie es erneut."
    }
}
)json";

// Language and tree are stored together so that a lookup never sees one without the other: both
// are filled in a single step at the end of LoadFrom and are not changed afterwards.
struct TextTable {
    // Used directly as the last part of a lookup path, so it must match the names of the inner
    // JSON members exactly. It is settled at load time; a locale change while the program runs has
    // no effect on the texts.
    std::string language;  // "en" or "de"
    // Two levels deep: the outer children are the text keys, and each of them has one child per
    // language whose data is the text. The node "cancel", for example, has the children "en" with
    // "&Cancel" and "de" with "A&bbrechen".
    boost::property_tree::ptree tree;
};

// Created by the first successful load and kept until the process ends.
std::unique_ptr<TextTable> g_table;

// Set by tests only.
std::optional<std::string>& LocaleNameForTesting() {
    // A function-local static is built on the first call and then shared by all callers, so the
    // reference returned here serves both to set the name and to read it. Having no value and
    // holding an empty string differ: without a value the user's real locale is asked, while an
    // empty string is taken as a locale name and leads to English.
    static std::optional<std::string> name;
    return name;
}

// Parses the document, picks the language and publishes the table. Returns true only when this
// call created the table, and false when one already exists or the document has no entries.
// Malformed JSON is reported by an exception from the parser instead. In each failing case g_table
// is left as it was, so a later call can still succeed if nothing was loaded before.
bool LoadFrom(std::string_view document) {
    // Tested before any parsing, so a repeated call is cheap, and neither its document nor a
    // changed locale can replace the table in use. Replacing it takes a reset first.
    if (g_table) return false;
    // The JSON reader wants a stream, and a string stream wants a std::string, so the view is
    // copied. The caller's characters are therefore needed only for the length of this call.
    std::istringstream stream{std::string(document)};
    // Filled as a local first; the shared pointer is not touched until everything that can fail
    // has been done.
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    // Valid JSON may still carry no entries: "{}" parses without an error but gives a tree with no
    // children. It counts as a failed load, because once stored it would block a later load while
    // every lookup in it would throw.
    if (tree.empty()) return false;
    // Bound by reference, so the override is read as it stands now. Setting it after this point
    // does not alter a table that is already loaded.
    const std::optional<std::string>& forTesting = LocaleNameForTesting();
    // An override wins, and the user's locale is asked only when there is none. Whatever the name
    // is, LanguageOfLocale reduces it to "en" or "de", so the stored language is one that the
    // table's entries provide: "de_AT.UTF-8" gives "de", "fr_FR" gives "en".
    const std::string language = LanguageOfLocale(forTesting ? *forTesting : UserLocaleName());
    // The last step on purpose: from here on GetText finds a table, and it finds a complete one.
    // The braces build the aggregate first and hand it to make_unique, since TextTable has no
    // constructor taking the two values. Nothing here locks g_table, so load before starting
    // threads that read texts; after that, lookups only read.
    g_table = std::make_unique<TextTable>(TextTable{language, std::move(tree)});
    return true;
}

}  // namespace

// Works on values passed in and does not read the environment itself. A variable that is set to a
// non-empty value ends the search even if its language is not offered: "C", "" and "de_DE" give
// "en", because "C" decides and the German name in the last place is not reached. With "",
// "de_DE.UTF-8" and "en_US" the result is "de". If all three are empty, the empty name goes on to
// LanguageOfLocale and comes back as "en".
std::string ChooseLanguage(std::string_view lcAll, std::string_view lcMessages, std::string_view lang) {
    // The first non-empty variable decides, as the C library does for the messages category.
    return LanguageOfLocale(!lcAll.empty() ? lcAll : !lcMessages.empty() ? lcMessages : lang);
}

// Maps a locale name to one of the two languages by its first two letters alone. Region, encoding
// and separator do not matter, so the POSIX form "de_DE.UTF-8" and the hyphenated form "de-CH" are
// both German. A further language would need a branch here and its own member in the text entries;
// keys lacking that member would show English through the fallback in GetText.
std::string LanguageOfLocale(std::string_view locale) {
    // Folds A to Z only, by plain arithmetic: 'D' is 3 after 'A', and 3 after 'a' is 'd'. Other
    // characters pass unchanged. Unlike std::tolower, it does not depend on the C locale in force
    // and accepts negative char values. The cast is needed because the arithmetic yields an int.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The length test has to come first, as it is what allows the two index accesses: for "" or
    // "d" the condition stops there and the name falls through to English. "DE_at" passes, since
    // both letters are folded before they are compared.
    if (locale.size() >= 2 && lower(locale[0]) == 'd' && lower(locale[1]) == 'e') return "de";
    // English is the default for everything else, including "C", "POSIX", an empty name and
    // languages without texts, so callers need not handle an unknown locale.
    return "en";
}

// The embedded document has entries, so a false result here means that a table was loaded earlier,
// and that table stays in use. Call it before building any window or message that shows a text.
bool LoadTextTable() { return LoadFrom(kDocument); }

// Returns a copy of the UTF-8 text for the key, in the table's language if that text exists and is
// not empty, otherwise in English. Placeholders such as %s or %1% and the & that marks a shortcut
// letter come back untouched; filling them in is left to the caller. The key must not contain a
// dot itself, because it would be read as a further level of the path.
std::string GetText(const std::string& key) {
    // Without a table the result is empty for known and unknown keys alike, and nothing is thrown.
    // A missing or failed load therefore shows up as blank labels rather than as an error.
    if (!g_table) return {};
    // '.' separates the levels of a path: the German text of "cancel" is at cancel.de.
    const auto text = g_table->tree.get_optional<std::string>(key + "." + g_table->language);
    // get_optional reports a missing path as no value instead of throwing, which lets the search
    // go on. An empty text is treated like a missing one: an entry with "de": "" shows its English
    // text to German users.
    if (text && !text->empty()) return *text;
    // This form of get throws boost::property_tree::ptree_bad_path when the path does not exist,
    // so a mistyped key fails loudly once a table is loaded. An English text that exists but is
    // empty is returned as it is. If the language is already "en", the same path is simply looked
    // up a second time.
    return g_table->tree.get<std::string>(key + ".en");
}

// The number of characters can differ from the number of bytes in the table: the German text of
// "accessible_menu_button", "Menü", takes 5 bytes in UTF-8 and 4 wide characters. Text that is not
// valid UTF-8 makes FromUtf8 throw std::runtime_error, in addition to what GetText throws for an
// unknown key.
std::wstring GetWideText(const std::string& key) { return FromUtf8(GetText(key)); }

// The explicit UTF-8 conversion matters: building a wxString straight from the std::string would
// use the current C locale's encoding and could spoil umlauts. FromUTF8 gives an empty string for
// invalid UTF-8, where GetWideText throws. An unknown key still throws from GetText once a table
// is loaded.
wxString GetUiText(const std::string& key) { return wxString::FromUTF8(GetText(key)); }

namespace detail {

// Gives the raw JSON, with its escapes unresolved and both languages in it, whether or not a table
// is loaded. The view refers to a string literal and so stays valid for the whole run of the
// process.
std::string_view EmbeddedTextTableDocument() { return kDocument; }

// Takes the same path as the normal load, including the choice of language and the refusal while a
// table exists, so call ResetTextTableForTesting first if anything was loaded. Broken JSON throws
// here as well.
bool LoadTextTableFromDocumentForTesting(std::string_view document) { return LoadFrom(document); }

// Returns to the state before any load: lookups give empty strings and the next load is accepted
// again. Texts fetched earlier stay valid because GetText returns copies. The locale override is
// not cleared by this.
void ResetTextTableForTesting() { g_table.reset(); }

// Takes effect at the next successful load only, so the order is reset, set the name, load. For
// example, "de_DE" set before the load makes GetText("cancel") return "A&bbrechen". Pass
// std::nullopt to go back to the user's own locale; otherwise the name stays in force for later
// loads.
void UseLocaleNameForTesting(std::optional<std::string> localeName) { LocaleNameForTesting() = std::move(localeName); }

}  // namespace detail

}  // namespace tarvex::flvx
