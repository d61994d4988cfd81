// The Controller with a fake database, a real engine and a recorder in place of the desktop.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "../cheap_key.h"
#include "../fake_config.h"
#include "app/Controller.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/InstanceLock.h"
#include "core/Model.h"
#include "core/OpenFileIpcFactory.h"
#include "engine/CryptoEngine.h"
#include "gui_test_support.h"
#include "sync/TempDirListener.h"
#include "test_support.h"

namespace fltest {

namespace fs = std::filesystem;
using namespace tarvex::flvx;

struct Message {
    wxString text;
    bool error;
};

// The notification area's icons the Controller made, and what they said.
struct TrayRecorder {
    int made = 0;
    int removed = 0;
    std::vector<std::size_t> counts;  // each tooltip's number of watched copies, in turn
    bool available = true;            // whether the desktop has a notification area
};

class RecordingTrayIcon : public TrayIcon {
public:
    explicit RecordingTrayIcon(TrayRecorder& recorder) : recorder_(recorder) { ++recorder_.made; }
    ~RecordingTrayIcon() override { ++recorder_.removed; }
    void ShowCopyCount(std::size_t copies) override { recorder_.counts.push_back(copies); }

private:
    TrayRecorder& recorder_;
};

// What the Controller asked of the desktop.
struct DesktopRecorder {
    std::vector<Message> messages;
    std::vector<std::wstring> launched;
    std::vector<std::wstring> recent;
    std::vector<std::pair<wxString, wxString>> notifications;
    std::vector<Controller::NotificationAction> notificationActions;  // one for each notification
    std::vector<int> exitCodes;
    std::vector<std::wstring> offered;  // files the "Open with" choice was shown for
    std::vector<std::wstring> chosen;   // files the application chosen there received
    std::vector<wxString> questions;
    bool confirms = false;  // the answer to every question
    TrayRecorder tray;
    int dailyCheckMs = Controller::kDailyCheckIntervalMs;
    bool launchWorks = true;     // what launching an application answers
    bool hasApplication = true;  // whether the desktop has an application for a copy's type
    ChosenApplication choice = ChosenApplication::Declined;  // what the user does in the "Open with" choice

    Controller::Desktop Desktop() {
        return Controller::Desktop{
            [this](const wxString& text, const wxString&, bool error, wxWindow*) { messages.push_back({text, error}); },
            [this](const std::wstring& path) {
                launched.push_back(path);
                return launchWorks;
            },
            [this](const std::wstring&) { return hasApplication; },
            [this](const std::wstring& path, wxWindow*) {
                offered.push_back(path);
                if (choice == ChosenApplication::Opened) chosen.push_back(path);
                return choice;
            },
            [this](const std::wstring& path) { recent.push_back(path); },
            [this](const wxString& title, const wxString& message, const Controller::NotificationAction& action) {
                notifications.push_back({title, message});
                notificationActions.push_back(action);
            },
            [this](const wxString& text, const wxString&, const wxString&, wxWindow*) {
                questions.push_back(text);
                return confirms;
            },
            [this]() -> std::unique_ptr<TrayIcon> {
                if (!tray.available) return nullptr;
                return std::make_unique<RecordingTrayIcon>(tray);
            },
            [this](int code) { exitCodes.push_back(code); },
            [this] { return dailyCheckMs; }};
    }
};

// The plain content of an encrypted file, read with the key.
inline std::string Decrypted(CryptoEngine& engine, const fs::path& file, const Key& key, const fs::path& scratch) {
    const fs::path out = scratch / "check.out";
    fs::remove(out);
    engine.DecryptFileWithKey(file, out, key, {});
    const std::vector<uint8_t> bytes = ReadFileBytes(out.string());
    fs::remove(out);
    return {bytes.begin(), bytes.end()};
}

enum class FileKind { StoredKey, PasswordKey, UnknownClientKey, Damaged, DamagedHeader, Plain, Directory, Missing, NamedPipe };

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::SetEnvironment("HOME", home_.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home_ / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home_ / ".config").string());
        fltest::SetEnvironment("XDG_CACHE_HOME", (home_ / ".cache").string());
        fltest::SetEnvironment("XDG_RUNTIME_DIR", runtime_.string());
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").string());
        fs::create_directories(home_);
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(Folder());
        LoadTextTable();
        model_ = std::make_unique<Model>(&config_, &engine_);
        listener_ = std::make_unique<TempDirListener>(&config_, &engine_);
        controller_ = std::make_unique<Controller>(wxTheApp, model_.get(), &config_, &engine_, listener_.get(),
                                                   &instanceLock_, &ipcFactory_, desktop_.Desktop());
    }
    void TearDown() override {
        if (CryptView* view = controller_ ? controller_->MainViewForTesting() : nullptr) view->Destroy();
        Deliver();
        controller_.reset();
        listener_.reset();
        Deliver();
        model_.reset();
    }

    void Deliver() { fltest::ProcessGuiEvents(); }
    bool DeliverUntil(const std::function<bool()>& done) { return fltest::ProcessGuiEventsUntil(done, 20000); }

    fs::path Folder() const { return scratch_.path() / "files"; }
    fs::path TempFolder() const { return home_ / ".local/share/tarvex/Ferrolock/Vix Reader/Temp"; }

    // Encrypted kinds use `key`, the fixture's key when null.
    std::wstring Make(FileKind kind, const std::string& name, const std::string& content = "secret text",
                      const Key* key = nullptr) {
        const Key& fileKey = key != nullptr ? *key : key_;
        const fs::path path = Folder() / name;
        fs::create_directories(path.parent_path());
        const std::wstring wide = FromUtf8(path.string());
        const auto encrypt = [&](bool passwordBased) {
            const fs::path plain = scratch_.path() / "plain.tmp";
            fltest::WriteFileBytes(plain.string(), std::vector<uint8_t>(content.begin(), content.end()));
            engine_.EncryptFile(plain, path, fileKey, passwordBased, {});
            fs::remove(plain);
        };
        switch (kind) {
            case FileKind::StoredKey:
                encrypt(true);
                config_.AddKey(fileKey, L"pw");
                break;
            case FileKind::PasswordKey: encrypt(true); break;
            case FileKind::UnknownClientKey: encrypt(false); break;
            case FileKind::Damaged: {
                encrypt(true);
                config_.AddKey(fileKey, L"pw");
                std::vector<uint8_t> bytes = fltest::ReadFileBytes(path.string());
                bytes[4096 + 3] ^= 0x40;  // a byte of the body: the integrity hash no longer matches
                fltest::WriteFileBytes(path.string(), bytes);
                break;
            }
            case FileKind::DamagedHeader: {
                encrypt(true);
                config_.AddKey(fileKey, L"pw");
                std::vector<uint8_t> bytes = fltest::ReadFileBytes(path.string());
                bytes[0x1DC] ^= 0x01;  // the DEK information's magic: the header is no longer valid
                fltest::WriteFileBytes(path.string(), bytes);
                break;
            }
            case FileKind::Plain: fltest::WriteFileBytes(path.string(), {'p', 'l', 'a', 'i', 'n'}); break;
            case FileKind::Directory: fs::create_directories(path); break;
            case FileKind::Missing: break;
            case FileKind::NamedPipe: EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        }
        return wide;
    }

    // Plain files anywhere under the temp folder.
    std::vector<fs::path> PlainCopies() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(TempFolder(), error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        return files;
    }

    // The start with a file on the command line, as a double click makes it: this instance watches the
    // temp folder. The file is taken up at the next turns of the event loop.
    void StartWithFile(const wxString& path) {
        wxArrayString arguments;
        arguments.push_back("ferrolockui");
        arguments.push_back(path);
        model_->ProcessCommandLine(arguments);
    }

    // What another instance would send to the background instance; the file is taken up at the next
    // turn of the event loop.
    void Request(const std::wstring& path) {
        model_->startMode = StartMode::Background;
        controller_->Notify(Subject::OpenFileRequest, {path});
    }

    std::vector<wxString> MessageTexts() const {
        std::vector<wxString> texts;
        for (const Message& message : desktop_.messages) texts.push_back(message.text);
        return texts;
    }

    fltest::ScratchDir scratch_;
    fs::path home_ = scratch_.path() / "home";
    fs::path runtime_ = scratch_.path() / "run";
    fltest::FakeConfig config_;
    CryptoEngine engine_{fltest::kCheapKdfCost};
    std::unique_ptr<Model> model_;
    std::unique_ptr<TempDirListener> listener_;
    InstanceLock instanceLock_;  // its file lies in the runtime folder
    OpenFileIpcFactory ipcFactory_;
    DesktopRecorder desktop_;
    std::unique_ptr<Controller> controller_;
    Key key_ = fltest::CheapKey("pw", "controller");
};

}  // namespace fltest
