// The engine frame: reference counts, module loggers, errno across logging, the wipe and the strings.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fl/fl_frame.h>

#include "test_support.h"

namespace {

// The header comes first so that a pointer to the whole object is also a pointer to its header;
// DestroyCounted relies on that when it casts the void pointer back.
struct Counted {
    fl_object header;
    // Points to a counter in the test's own frame, because the object can't report its destruction
    // once it is gone.
    int* destroyed;
};

void DestroyCounted(void* object) {
    auto* counted = static_cast<Counted*>(object);
    // Must come before the delete, since the pointer to the counter is stored in the object
    // itself.
    ++*counted->destroyed;
    delete counted;
}

// The object's operations table, with the destroy function in the first slot. Each new Counted is
// given this table and a starting count of 1.
const fl_destroy_fn kCountedOps[] = {DestroyCounted};

// The count goes 1, 2, 1, 0, so the counter may move only at the second release. Both calls must
// also accept null.
TEST(ObjectTest, LastReleaseDestroysOnceAndNullIsIgnored) {
    int destroyed = 0;
    auto* object = new Counted{{kCountedOps, 1}, &destroyed};
    fl_object_retain(object);
    fl_object_release(object);
    EXPECT_EQ(destroyed, 0);
    fl_object_release(object);
    EXPECT_EQ(destroyed, 1);
    fl_object_retain(nullptr);
    fl_object_release(nullptr);
}

TEST(ObjectTest, ConcurrentRetainReleaseKeepsCount) {
    int destroyed = 0;
    auto* object = new Counted{{kCountedOps, 1}, &destroyed};
    std::vector<std::thread> threads;
    // Each thread retains before it releases, and the test holds its own reference throughout, so
    // a correct count stays at 1 or more while the threads run. A lost update would destroy the
    // object early or leave it alive after the last release.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 10000; ++i) {
                fl_object_retain(object);
                fl_object_release(object);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(destroyed, 0);
    fl_object_release(object);
    EXPECT_EQ(destroyed, 1);
}

TEST(LastErrorTest, IsPerThread) {
    *fl_last_error() = FL_ERROR_KEK_NOT_FOUND;
    // Starts at 1 so that the expected 0 can only come from the other thread's own, still unset
    // value.
    int32_t seen_in_other = 1;
    std::thread([&] { seen_in_other = *fl_last_error(); }).join();
    EXPECT_EQ(seen_in_other, 0);
    EXPECT_EQ(*fl_last_error(), FL_ERROR_KEK_NOT_FOUND);
    *fl_last_error() = 0;
}

// A logger whose vlog clobbers errno, as a real sink writing a file may.
struct ClobberingLogger {
    // Must stay the first member: ClobberVlog gets a pointer to this base and casts it back to the
    // whole logger.
    fl_logger base;
    std::string last;
};

// Frees nothing, because the logger is a local variable of the test.
void ClobberDestroy(fl_logger*) {}
void ClobberVlog(fl_logger* logger, fl_logger_level, const char* format, va_list args) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    reinterpret_cast<ClobberingLogger*>(logger)->last = text;
    // Set last, so that nothing in the sink itself can cover up the changed errno.
    errno = EBADF;
}
const fl_logger_ops kClobberOps = {ClobberDestroy, ClobberVlog};

// The sink leaves EBADF behind, so EILSEQ can only be seen afterwards if fl_log saves errno and
// puts it back.
TEST(LoggingTest, ErrnoSurvivesLogging) {
    ClobberingLogger logger;
    ASSERT_EQ(fl_logger_init(&logger.base, &kClobberOps), 0);
    errno = EILSEQ;
    fl_log(&logger.base, FL_LOG_ERROR, "fl_file_handle_read failed: %s", "boom");
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(logger.last, "fl_file_handle_read failed: boom");
    fl_logger_fini(&logger.base);
}

TEST(LoggingTest, ModuleFetchedBeforeFactoryStaysSilent) {
    fl_set_logger_factory(nullptr);
    fl_module_logger early = FL_MODULE_LOGGER_INIT;
    // With no factory set the fetch yields null, and that null is remembered: installing a factory
    // later doesn't wake this module logger up.
    EXPECT_EQ(fl_module_logger_get(&early, "Early"), nullptr);

    fltest::InstallLogCapture();
    fltest::LogCapture::Instance().Clear();
    // errno must survive a message that goes nowhere, too.
    errno = EIO;
    fl_log(fl_module_logger_get(&early, "Early"), FL_LOG_ERROR, "lost");
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(fltest::LogCapture::Instance().Lines().empty());

    static fl_module_logger late = FL_MODULE_LOGGER_INIT;  // module loggers live as long as the process
    fl_log(fl_module_logger_get(&late, "Late"), FL_LOG_DEBUG, "value %d", 7);
    EXPECT_TRUE(fltest::LogCapture::Instance().Contains("Late", FL_LOG_DEBUG, "value 7"));
}

std::atomic<int> factory_calls{0};
fl_logger* CountingFactory(const char*) {
    // Atomic because a failing engine would call the factory from several threads at once.
    ++factory_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
    return nullptr;
}

// The factory returns null, so a null logger can't serve as the sign for "not fetched yet". The
// slot's state must record the fetch, and it has to be 1 after a single call although there is no
// logger.
TEST(LoggingTest, RacingThreadsFetchAModuleLoggerOnce) {
    fl_set_logger_factory(CountingFactory);
    fl_module_logger slot = FL_MODULE_LOGGER_INIT;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { fl_module_logger_get(&slot, "Race"); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(factory_calls.load(), 1);
    EXPECT_EQ(slot.state, 1);
    // Replaces the counting factory, which would otherwise stay in force for later tests in the
    // same process.
    fltest::InstallLogCapture();
}

struct Utf16Case {
    const char* name;
    std::string input;
    bool ok;
    std::vector<unsigned char> expected;
};

// Makes GoogleTest print the case's name in place of the raw bytes of the struct.
void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class Utf8ToUtf16Test : public ::testing::TestWithParam<Utf16Case> {};

// On success the buffer comes from malloc, belongs to the caller and has its size given in bytes.
// A refusal returns 1 and leaves the output pointer alone.
TEST_P(Utf8ToUtf16Test, Converts) {
    const auto& c = GetParam();
    uint8_t* out = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched on failure
    size_t size = 12345;
    const int rc = fl_str_convert_utf8_utf16le(c.input.c_str(), &out, &size);
    if (!c.ok) {
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + size), c.expected);
    std::free(out);
}

// SurrogatePair, traced: U+1F600 minus 0x10000 is 0xF600; its upper ten bits 0x3D give unit D83D,
// its lower ten bits 0x200 give DE00, each stored low byte first.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    ::testing::Values(
        Utf16Case{"Empty", "", false, {}},
        Utf16Case{"Ascii", "Ab", true, {0x41, 0, 0x62, 0}},
        Utf16Case{"TwoAndThreeBytes", "\xC3\xBC\xE2\x82\xAC", true, {0xFC, 0x00, 0xAC, 0x20}},
        Utf16Case{"SurrogatePair", "\xF0\x9F\x98\x80", true, {0x3D, 0xD8, 0x00, 0xDE}},
        Utf16Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", true, {0xFF, 0xDB, 0xFF, 0xDF}},
        Utf16Case{"OverlongAccepted", "\xC0\xAF", true, {0x2F, 0x00}},
        Utf16Case{"EncodedSurrogate", "\xED\xA0\x80", false, {}},
        Utf16Case{"AboveUnicode", "\xF4\x90\x80\x80", false, {}},
        Utf16Case{"FiveByteForm", "\xF8\x88\x80\x80\x80", false, {}},
        Utf16Case{"SixByteForm", "\xFC\x84\x80\x80\x80\x80", false, {}},
        Utf16Case{"StrayContinuation", "a\x80", false, {}},
        Utf16Case{"ByteFE", "\xFE", false, {}},
        Utf16Case{"ByteFF", "\xFF", false, {}},
        Utf16Case{"BadContinuation", "\xC3\x28", false, {}},
        Utf16Case{"TruncatedAtEnd", "ab\xE2\x82", false, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HexEncodeTest, UpperCaseDigitsIntoGivenOrNewBuffer) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    // Room for three bytes as six digits and the terminator.
    char given[7];
    EXPECT_EQ(fl_hex_encode(given, bytes, 2), given);
    EXPECT_STREQ(given, "00AB");
    char* allocated = fl_hex_encode(nullptr, bytes, 3);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "00AB7F");
    std::free(allocated);
    // No input bytes give null, not an allocated empty string.
    EXPECT_EQ(fl_hex_encode(nullptr, bytes, 0), nullptr);
}

// The arguments are buffer, buffer size, fill value and count. In the last call 3 of 8 bytes are
// filled, so index 2 is zero and index 3 keeps 0x55.
TEST(SecureFillTest, FillsCountOrNothing) {
    unsigned char buffer[8];
    std::memset(buffer, 0x55, sizeof buffer);
    fl_secure_fill(buffer, 4, 0, 8);  // buffer size smaller than count: nothing
    EXPECT_EQ(buffer[0], 0x55);
    fl_secure_fill(buffer, static_cast<size_t>(-1), 0, 8);  // negative size: nothing
    EXPECT_EQ(buffer[0], 0x55);
    fl_secure_fill(nullptr, 8, 0, 8);
    fl_secure_fill(buffer, 8, 0, 3);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 0x55);
}

TEST(AsprintfTest, AllocatesExactly) {
    char* text = nullptr;
    // 11 characters, a dot and 6 more make 18; the terminator isn't counted.
    EXPECT_EQ(fl_asprintf(&text, "%s.%s", "report.docx", "a1B2c3"), 18);
    EXPECT_STREQ(text, "report.docx.a1B2c3");
    std::free(text);
}

}  // namespace
