// The window's thread never waits for an encryption. Opening a file again whose copy holds changes not
// written back tries that write-back first, and Quit from the tray writes back what it can before it
// asks: both write-backs run on the listener's write-back thread while the window's events go on, and
// what follows them (the copy opened or decrypted anew, the question) comes once they have ended.
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "controller_fixture.h"

namespace {

using namespace fltest;

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The engine's encryption, held on a latch once armed; with `fails`, each write-back after the latch
// fails as on a folder that refuses the file. A latch nobody lets go opens on its own after a while, so
// that a window's thread stuck on it shows as a failed test instead of a hung one.
class LatchedEncrypter : public IFileEncrypter {
public:
    explicit LatchedEncrypter(IFileEncrypter& engine) : engine_(engine) {}

    void Arm(bool fails) {
        const std::lock_guard lock(mutex_);
        armed_ = true;
        fails_ = fails;
    }
    void EncryptFile(const std::filesystem::path& source, const std::filesystem::path& target, const Key& key,
                     bool useExtension, const Progress& progress) override {
        bool fail = false;
        {
            std::unique_lock lock(mutex_);
            if (armed_) {
                reached_ = true;
                holding_ = !released_;
                changed_.wait_for(lock, kPatience, [&] { return released_; });
                holding_ = false;
                fail = fails_;
            }
        }
        if (fail) throw std::system_error(std::make_error_code(std::errc::permission_denied));
        engine_.EncryptFile(source, target, key, useExtension, progress);
    }
    bool Reached() {
        const std::lock_guard lock(mutex_);
        return reached_;
    }
    bool Holding() {
        const std::lock_guard lock(mutex_);
        return holding_;
    }
    void Release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static constexpr auto kPatience = std::chrono::seconds(10);
    IFileEncrypter& engine_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool fails_ = false;
    bool reached_ = false;
    bool holding_ = false;
    bool released_ = false;
};

struct HeldCase {
    const char* label;
    bool writeBackFails;
};

void PrintTo(const HeldCase& testCase, std::ostream* out) { *out << testCase.label; }

class HeldWriteBackTest : public ControllerTest, public ::testing::WithParamInterface<HeldCase> {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        controller_.reset();
        listener_ = std::make_unique<TempDirListener>(&config_, &latch_);
        // No retry of its own meanwhile: each write-back here is one the Controller asked for.
        listener_->SetRetryDelays(std::chrono::hours(1), std::chrono::hours(1));
        controller_ = std::make_unique<Controller>(wxTheApp, model_.get(), &config_, &engine_, listener_.get(),
                                                   &instanceLock_, &ipcFactory_, desktop_.Desktop());
    }
    void TearDown() override {
        latch_.Release();
        ControllerTest::TearDown();
    }

    bool Notified(const char* key) const {
        for (const auto& [title, text] : desktop_.notifications) {
            if (title == GetUiText(key)) return true;
        }
        return false;
    }

    // Opens the file as a double click does, then saves into its copy a change that cannot reach the
    // original (its key is away) and brings the key back: the copy holds changes not written back.
    std::string OpenAndSaveUnwritten(const std::wstring& original) {
        StartWithFile(wxString(original));
        EXPECT_TRUE(DeliverUntil([&] { return !desktop_.launched.empty() || !desktop_.messages.empty(); }));
        if (desktop_.launched.size() != 1) return {};
        const std::string copy = ToUtf8(desktop_.launched.front());
        EXPECT_TRUE(config_.DeleteKey(key_.guid));
        wxMilliSleep(1100);  // a later write time than the decryption's
        WriteFileBytes(copy, Bytes("edited"));
        EXPECT_TRUE(DeliverUntil([&] { return Notified("notification_writeback_failed"); }));
        config_.AddKey(key_, L"pw");
        latch_.Arm(GetParam().writeBackFails);
        return copy;
    }

    // Once the latch holds the write-back: whether the window's events were handled while it still did.
    bool EventsHandledWhileHeld() {
        EXPECT_TRUE(DeliverUntil([&] { return latch_.Reached(); }));
        bool handled = false;
        bool heldThen = false;
        wxTheApp->CallAfter([&] {
            handled = true;
            heldThen = latch_.Holding();
        });
        EXPECT_TRUE(DeliverUntil([&] { return handled; }));
        return heldThen;
    }

    LatchedEncrypter latch_{engine_};
};

// Asked twice for the file while the copy's write-back is held: the window's thread goes on, and neither
// request decrypts over the copy before that write-back has ended. Once it has reached the original, the
// file is decrypted anew (holding the save); when it failed, the copy with the save is opened as it is.
TEST_P(HeldWriteBackTest, ReopenGoesOnOnceTheWriteBackHasEnded) {
    const std::wstring original = Make(FileKind::StoredKey, "report.txt.ferrox", "first version");
    const std::string copy = OpenAndSaveUnwritten(original);
    ASSERT_FALSE(copy.empty());

    Request(original);
    EXPECT_TRUE(EventsHandledWhileHeld()) << "the window's thread waited for the write-back";
    Request(original);  // a second double click while the first one's write-back is held
    Deliver();
    EXPECT_EQ(ReadFileBytes(copy), Bytes("edited")) << "decrypted over the copy while its save was held";
    EXPECT_EQ(desktop_.launched.size(), 1u) << "opened before its write-back ended";

    latch_.Release();
    ASSERT_TRUE(DeliverUntil([&] { return desktop_.launched.size() == 3; }));
    Deliver();
    EXPECT_TRUE(desktop_.messages.empty()) << desktop_.messages.front().text;
    EXPECT_EQ(ToUtf8(desktop_.launched[1]), copy);
    EXPECT_EQ(ToUtf8(desktop_.launched[2]), copy);
    EXPECT_EQ(ReadFileBytes(copy), Bytes("edited"));
    if (GetParam().writeBackFails) {
        EXPECT_TRUE(Notified("notification_copy_kept"));
        EXPECT_TRUE(listener_->HoldsUnwrittenChanges(L"report.txt", Model::TempSubfolderName(original)));
    } else {
        EXPECT_EQ(Decrypted(engine_, ToUtf8(original), key_, scratch_.path()), "edited");
        EXPECT_FALSE(Notified("notification_copy_kept"));
    }
}

// Quit chosen (twice) while the copy's write-back is held: the window's thread goes on; once the
// write-back has reached the original the instance ends without a question, and when it failed the user
// is asked once, and the copy stays when the answer is no.
TEST_P(HeldWriteBackTest, QuitAsksOnceTheWriteBackHasEnded) {
    const std::wstring original = Make(FileKind::StoredKey, "report.txt.ferrox", "first version");
    const std::string copy = OpenAndSaveUnwritten(original);
    ASSERT_FALSE(copy.empty());
    ASSERT_TRUE(DeliverUntil([&] { return controller_->TrayIconForTesting() != nullptr; }));
    desktop_.confirms = false;

    controller_->TrayIconForTesting()->Notify(Subject::QuitInstance);
    EXPECT_TRUE(EventsHandledWhileHeld()) << "the window's thread waited for the write-back";
    ASSERT_NE(controller_->TrayIconForTesting(), nullptr) << "ended before the write-back had ended";
    controller_->TrayIconForTesting()->Notify(Subject::QuitInstance);
    Deliver();
    EXPECT_TRUE(desktop_.questions.empty()) << "asked before the write-back had ended";
    EXPECT_FALSE(controller_->StopRequestedForTesting()) << "ended before the write-back had ended";

    latch_.Release();
    ASSERT_TRUE(DeliverUntil([&] { return !desktop_.questions.empty() || controller_->StopRequestedForTesting(); }));
    Deliver();
    EXPECT_EQ(ReadFileBytes(copy), Bytes("edited"));
    if (GetParam().writeBackFails) {
        ASSERT_EQ(desktop_.questions.size(), 1u);
        EXPECT_NE(desktop_.questions.front().find(wxString(original)), wxString::npos);
        EXPECT_FALSE(controller_->StopRequestedForTesting()) << "ended against the answer";
        EXPECT_TRUE(listener_->HoldsUnwrittenChanges(L"report.txt", Model::TempSubfolderName(original)));
    } else {
        EXPECT_TRUE(desktop_.questions.empty());
        EXPECT_TRUE(controller_->StopRequestedForTesting());
        EXPECT_EQ(Decrypted(engine_, ToUtf8(original), key_, scratch_.path()), "edited");
    }
}

INSTANTIATE_TEST_SUITE_P(WriteBack, HeldWriteBackTest,
                         ::testing::Values(HeldCase{"reaches_the_original", false}, HeldCase{"fails", true}),
                         [](const ::testing::TestParamInfo<HeldCase>& param) {
                             return std::string(param.param.label);
                         });

}  // namespace
