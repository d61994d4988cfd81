// What the temp-folder listener meets on Windows only: an editor that keeps the plain copy open, so that
// neither the copy nor its folder can be removed.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "../temp_dir_listener_fixture.h"
// After the fixture, whose wx headers bring the sockets' header before <windows.h> as it must come.
#include <windows.h>

using namespace listenertest;

namespace {

// An editor holding a file open: others may read and write it, but not delete it.
class OpenInEditor {
public:
    explicit OpenInEditor(const fs::path& file)
        : handle_(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenInEditor() {
        if (IsOpen()) CloseHandle(handle_);
    }
    OpenInEditor(const OpenInEditor&) = delete;
    OpenInEditor& operator=(const OpenInEditor&) = delete;
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// The pass writes the save back and wipes the copy; the editor keeps the emptied copy and its folder
// alive. Neither the truncation's notice, nor a later save of the empty leftover, nor a later pass may
// write it into the original.
TEST_F(TempDirListenerTest, CopyHeldOpenByItsEditorIsEmptiedAndNeverWrittenBack) {
    const Doc doc = MakeDoc("secret");
    WriteText(doc.copy, "edited while nobody watched");
    const std::time_t recorded = std::time(nullptr) - kHour;
    ASSERT_TRUE(config_.AddObservedFile(doc.name, doc.hash, doc.original, TheKey().guid, 1, Utc(recorded)));
    const OpenInEditor editor(doc.copy);
    ASSERT_TRUE(editor.IsOpen());

    StartAndWait(Listener());
    EXPECT_EQ(OriginalText(doc), "edited while nobody watched");
    EXPECT_TRUE(LogCapture::Instance().Contains(kModule, FL_LOG_DEBUG, "Could not remove plain dir ("));
    ASSERT_TRUE(fs::exists(doc.copy));
    EXPECT_EQ(fs::file_size(doc.copy), 0u);

    WriteText(doc.copy, "");
    Sync();
    Listener().CleanUp();
    EXPECT_EQ(OriginalText(doc), "edited while nobody watched");
    EXPECT_EQ(CountLines(kWrittenBack), 1u);
}

}  // namespace
