// Queued events and wx's IPC need an application object; a console one needs no display. It is reached
// through wxAppConsole::GetInstance(): wxTheApp would cast it to the GUI application class it is not.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <memory>

namespace {

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (wxAppConsole::GetInstance() == nullptr) initializer_ = std::make_unique<wxInitializer>();
        ASSERT_NE(wxAppConsole::GetInstance(), nullptr);
    }
    void TearDown() override { initializer_.reset(); }

private:
    std::unique_ptr<wxInitializer> initializer_;
};

[[maybe_unused]] ::testing::Environment* const g_wxEnvironment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment);

}  // namespace
