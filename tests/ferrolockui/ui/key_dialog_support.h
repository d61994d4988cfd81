// What the key dialogs' tests share: a recorder of raised subjects, the text table's language for one
// test, and a fixture with a user's folders in a scratch folder and a Model over an in-memory database.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include "../fake_config.h"
#include "common/TextTable.h"
#include "core/Model.h"
#include "engine/CryptoEngine.h"
#include "gui_test_support.h"
#include "test_support.h"
#include "../cheap_key.h"

namespace keytest {

using namespace tarvex::flvx;

using fltest::LanguageScope;
using fltest::Recorder;

inline KeyItem Item(const std::wstring& guid, const std::wstring& name, int year = 2023, int month = 1, int day = 1) {
    KeyItem item;
    item.guid = guid;
    item.name = name;
    item.date.tm_year = year - 1900;
    item.date.tm_mon = month - 1;
    item.date.tm_mday = day;
    item.date.tm_hour = 12;
    return item;
}

// The user's folders in a scratch folder and a Model over an in-memory database; the dialog under test
// is made by the test and destroyed at the end.
class KeyDialogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fltest::InstallLogCapture();
        fltest::LogCapture::Instance().Clear();
        fltest::SetEnvironment("HOME", home_.string());
        fltest::SetEnvironment("XDG_DATA_HOME", (home_ / ".local/share").string());
        fltest::SetEnvironment("XDG_CONFIG_HOME", (home_ / ".config").string());
        fltest::SetEnvironment("XDG_CACHE_HOME", (home_ / ".cache").string());
        fltest::SetEnvironment("FLVX_HKLM_REGISTRY_FILE", (scratch_.path() / "etc/registry.reg").string());
        model_ = std::make_unique<Model>(&config_, &engine_);
    }
    void TearDown() override {
        if (dialog_ != nullptr) dialog_->Destroy();
        dialog_ = nullptr;
        Deliver();
        model_.reset();
    }

    void Deliver() { fltest::ProcessGuiEvents(); }

    // Keeps the dialog for destruction, shows it (without a modal loop) and lets it draw.
    template <typename Dialog>
    Dialog* Open(Dialog* dialog) {
        dialog_ = dialog;
        dialog->Attach(&raised_);
        dialog->Show();
        Deliver();
        return dialog;
    }

    template <typename T>
    T* Find(int id) const {
        return dynamic_cast<T*>(dialog_->FindWindow(id));
    }
    wxButton* Button(int id) const { return Find<wxButton>(id); }

    void Click(int id) {
        wxWindow* button = dialog_->FindWindow(id);
        ASSERT_NE(button, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    }
    // Types the text at the end of the box, as a user would, one character at a time.
    static void Type(wxTextCtrl* box, const std::wstring& text) {
        for (const wchar_t c : text) box->AppendText(wxString(1, c));
    }

    fltest::ScratchDir scratch_;
    std::filesystem::path home_ = scratch_.path() / "home";
    fltest::FakeConfig config_;
    CryptoEngine engine_{fltest::kCheapKdfCost};
    std::unique_ptr<Model> model_;
    Recorder raised_;
    wxWindow* dialog_ = nullptr;
    LanguageScope language_{"en_US.UTF-8"};
};

}  // namespace keytest
