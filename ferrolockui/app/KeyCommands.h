// The commands of the key list and its dialogs: create a key (its derivation on a worker thread), rename
// and delete one, and show a stored password once the account's owner is confirmed. Each ends with a
// result in the Model (on the UI thread) or, for the password, a message.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <wx/string.h>

#include "app/AccountConfirmation.h"
#include "platform/AccountCheck.h"

class wxWindow;

namespace tarvex::flvx {

class CryptoEngine;
class IConfig;
class Model;
class WorkerThreads;

class KeyCommands {
public:
    // Shows a message box; `error` chooses its icon.
    using ShowMessage = std::function<void(const wxString& text, bool error)>;

    // No pointer is owned.
    KeyCommands(Model* model, IConfig* config, CryptoEngine* engine, WorkerThreads* threads, ShowMessage showMessage);

    // Stand-ins for the person at the account dialog and for the password check behind it; tests set
    // them, the program keeps the defaults.
    void SetAccountPrompt(AccountPrompt prompt) { accountPrompt = std::move(prompt); }
    void SetAccountVerifier(AccountVerifier verifier) { accountVerifier = std::move(verifier); }

    void CreateKey();
    void DeleteKey();
    void RenameKey();
    // Every road to a stored password passes here; the account dialog opens over `parent`.
    void ShowPassword(wxWindow* parent);

private:
    void RunKeyCreation(std::wstring name, std::wstring password);
    // Asks for the current account's password until it is right or the user gives up; true when confirmed.
    bool ConfirmAccount(wxWindow* parent);

    Model* model;
    IConfig* config;
    CryptoEngine* engine;
    WorkerThreads* threads;
    ShowMessage showMessage;
    AccountPrompt accountPrompt = [](AccountPasswordDialog& dialog) { return dialog.ShowModal(); };
    AccountVerifier accountVerifier = CheckAccountPassword;
};

}  // namespace tarvex::flvx
