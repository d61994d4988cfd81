// A user's folders and the machine's settings in a scratch folder (the platform sandbox, one
// implementation per system), an engine over a fake database, and a Model whose notifications the
// fixture records.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>

#include "../cheap_key.h"
#include "../fake_config.h"
#include "../platform/platform_sandbox.h"
#include "common/TextConversion.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "engine/CryptoEngine.h"
#include "platform/Registry.h"
#include "test_support.h"

namespace fltest {

inline std::wstring Wide(const std::filesystem::path& path) { return tarvex::flvx::PathToWide(path); }

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ModelTest : public ::testing::Test, public tarvex::flvx::IObserver<tarvex::flvx::Subject> {
protected:
    using Subject = tarvex::flvx::Subject;

    void SetUp() override {
        InstallLogCapture();
        LogCapture::Instance().Clear();
        tarvex::flvx::LoadTextTable();  // both languages tag decrypted copies with ".decrypted"
        model_ = std::make_unique<tarvex::flvx::Model>(&config_, &engine_);
        model_->Attach(this);
    }
    void TearDown() override {
        // The model is destroyed before the folders go; a queued event dies with it.
        model_.reset();
    }

    void Notify(Subject subject, const std::vector<std::wstring>&) override {
        heard_.push_back(subject);
        heardOnThread_.push_back(std::this_thread::get_id());
    }

    // What the UI thread's event loop hands to the observers now.
    std::vector<Subject> Deliver() {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        return std::exchange(heard_, {});
    }

    std::filesystem::path Folder() const { return scratch_.path() / "files"; }
    // Written with the system's own separator, as the shell hands a path over. Joined as text: on
    // Windows a path would take a name such as "x:#:" for one on drive X:.
    std::wstring InFolder(const std::string& name) const {
        std::filesystem::path folder = Folder() / "";
        std::wstring path = Wide(folder.make_preferred()) + tarvex::flvx::FromUtf8(name);
        for (wchar_t& c : path) {
            if (c == L'/') c = std::filesystem::path::preferred_separator;
        }
        return path;
    }

    // Encrypts a small file to `name` under Folder(); with the extension the header says the key is
    // password-derived, without it the key is taken for one of the full client's.
    void MakeEncrypted(const std::string& name, const tarvex::flvx::Key& key, bool passwordBased) {
        const std::filesystem::path plain = scratch_.path() / "plain.tmp";
        WriteFileBytes(plain.string(), {'s', 'e', 'c', 'r', 'e', 't'});
        std::filesystem::create_directories((Folder() / name).parent_path());
        engine_.EncryptFile(plain, Folder() / name, key, passwordBased, {});
        std::filesystem::remove(plain);
    }

    void InstallFullClient() {
        ASSERT_EQ(tarvex::flvx::platform::WriteString(tarvex::flvx::platform::Hive::LocalMachine,
                                                      L"SOFTWARE\\tarvex\\Ferrolock\\SETUP", L"InstallDir", L""),
                  0);
    }

    std::filesystem::path TempFolder() const {
        return sandbox_.LocalAppData() / "tarvex" / "Ferrolock" / "Vix Reader" / "Temp";
    }

    ScratchDir scratch_;
    PlatformSandbox sandbox_{scratch_.path()};
    FakeConfig config_;
    tarvex::flvx::CryptoEngine engine_{kCheapKdfCost};
    std::unique_ptr<tarvex::flvx::Model> model_;
    std::vector<Subject> heard_;
    std::vector<std::thread::id> heardOnThread_;
};

}  // namespace fltest
