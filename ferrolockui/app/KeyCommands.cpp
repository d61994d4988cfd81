#include "app/KeyCommands.h"

#include <cwchar>
#include <string_view>
#include <system_error>
#include <vector>

#include <fl/fl_frame.h>

#include "app/ControllerLog.h"
#include "app/WorkerThreads.h"
#include "common/AccountSecret.h"
#include "common/IConfig.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "core/PasswordRule.h"
#include "engine/CryptoEngine.h"
#include "engine/DerivedKeyName.h"

namespace tarvex::flvx {
namespace {

// The account check before a stored password is shown logs as part of the key list, whose command it is.
fl_module_logger g_keyListLog = FL_MODULE_LOGGER_INIT;
fl_logger* KeyListLog() { return fl_module_logger_get(&g_keyListLog, "UI KeyListView"); }

}  // namespace

KeyCommands::KeyCommands(Model* theModel, IConfig* configuration, CryptoEngine* cryptoEngine, WorkerThreads* workerThreads,
                         ShowMessage show)
    : model(theModel), config(configuration), engine(cryptoEngine), threads(workerThreads), showMessage(std::move(show)) {}

void KeyCommands::CreateKey() {
    std::wstring name = model->newKeyName;
    std::wstring password = model->newKeyPassword;
    // The dialog keeps what the user typed; the Model's copy of the password is not needed any more.
    WipeString(model->newKeyPassword);
    if (name.empty()) {
        WipeString(password);
        model->SetResult(OperationResult::EmptyKeyName);
        return;
    }
    if (config->HasKeyName(name)) {
        WipeString(password);
        model->SetResult(OperationResult::KeyNameExists);
        return;
    }
    if (!IsStrongPassword(password)) {
        WipeString(password);
        model->SetResult(OperationResult::WeakPassword);
        return;
    }
    threads->Start([this, name = std::move(name), password = std::move(password)]() mutable {
        RunKeyCreation(std::move(name), std::move(password));
    });
}

void KeyCommands::RunKeyCreation(std::wstring name, std::wstring password) {
    KeyItem created;
    try {
        const Key key = engine->CreateKey(name, password);
        if (!config->AddKey(key, password)) throw std::system_error(EIO, std::generic_category(), "not stored");
        created = key;
    } catch (const std::system_error& failure) {
        WipeString(password);
        model->SetResult(OperationResult::UnexpectedFailure);
        fl_log(ControllerLog(), FL_LOG_ERROR,
               "Unable to create new key: ErrorCode %d - %s", failure.code().value(), failure.what());
        return;
    }
    WipeString(password);
    // The key list is read again on the UI thread, where the windows read it, and the result follows.
    model->CallAfter([theModel = model, guid = created.guid] {
        if (theModel->processingMode == ProcessingMode::None) theModel->kekId = guid;
        theModel->RefreshKeys();
        theModel->SetResult(OperationResult::KeyCreated);
    });
}

void KeyCommands::DeleteKey() {
    if (!config->DeleteKey(model->deleteKeyGuid)) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to delete key.");
        model->SetResult(OperationResult::UnexpectedFailure);
        return;
    }
    model->RefreshKeys();
    model->SetResult(OperationResult::KeyDeleted);
}

void KeyCommands::RenameKey() {
    const std::wstring newName = model->renameNewName;
    if (newName.empty()) {
        model->SetResult(OperationResult::EmptyKeyName);
        return;
    }
    const std::wstring derivedName = DerivedKeyName(newName);
    if (derivedName.empty()) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to rename key. Unable to make derived kek name.");
        model->SetResult(OperationResult::UnexpectedFailure);
        return;
    }
    if (!config->RenameKey(model->renameKeyGuid, derivedName)) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to rename key.");
        model->SetResult(OperationResult::UnexpectedFailure);
        return;
    }
    model->RefreshKeys();
    model->SetResult(OperationResult::KeyRenamed);
}

// Every road to a stored password passes here, whoever raised the subject.
bool KeyCommands::ConfirmAccount(wxWindow* parent) {
    return ConfirmAccountOwner(parent, accountPrompt, accountVerifier, KeyListLog());
}

void KeyCommands::ShowPassword(wxWindow* parent) {
    if (!ConfirmAccount(parent)) return;
    std::vector<wchar_t> password;
    if (!config->GetPassword(model->passwordKeyGuid, password)) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "Failed to get password for key.");
        showMessage(GetUiText("error_generic"), true);
        return;
    }
    const std::wstring_view passwordText(password.data(), std::wcslen(password.data()));
    const std::wstring keyName = GetKeyDisplayName(model->passwordKeyName);
    const std::wstring pattern = GetWideText("show_password_message");

    // Filled by hand into one buffer of the final size: a formatting library would leave copies of the
    // password in buffers of its own that nobody wipes.
    std::wstring text;
    text.reserve(pattern.size() + keyName.size() + passwordText.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, L"%1%") == 0) {
            text.append(keyName);
            i += 2;
        } else if (pattern.compare(i, 3, L"%2%") == 0) {
            text.append(passwordText);
            i += 2;
        } else {
            text.push_back(pattern[i]);
        }
    }
    fl_secure_fill(password.data(), password.size() * sizeof(wchar_t), 0, password.size() * sizeof(wchar_t));

    wxString shown(text);
    showMessage(shown, false);
    // wx keeps wide text in a buffer of its own: that one is wiped in place too.
    fl_secure_fill(const_cast<wchar_t*>(shown.wc_str()), shown.length() * sizeof(wchar_t), 0,
                   shown.length() * sizeof(wchar_t));
    WipeString(text);
}

}  // namespace tarvex::flvx
