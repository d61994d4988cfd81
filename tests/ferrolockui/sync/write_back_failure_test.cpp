// The sentence a user reads for a write-back that failed: what the error means for the encrypted file.
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "common/TextTable.h"
#include "sync/WriteBackFailure.h"

namespace {

using namespace tarvex::flvx;

TEST(WriteBackFailureText, SaysWhatTheErrorMeansForTheEncryptedFile) {
    LoadTextTable();  // the first load in this process wins; a listener test may have made it
    struct Case {
        int code;
        const char* key;
    };
    const Case cases[] = {
        {EISDIR, "writeback_failure_folder"},  {ENOSPC, "writeback_failure_disk_full"},
        {EACCES, "writeback_failure_denied"},  {EPERM, "writeback_failure_denied"},
        {EROFS, "writeback_failure_read_only"}, {ENOENT, "writeback_failure_gone"},
        {EIO, "writeback_failure_disk"},
    };
    for (const Case& c : cases) {
        const std::system_error error(c.code, std::generic_category(), "engine error");
        EXPECT_EQ(WriteBackFailureText(error), GetText(c.key)) << c.key;
    }
    // Anything else is said in the system's words inside a sentence, never as the bare error.
    const std::string other =
        WriteBackFailureText(std::system_error(EMLINK, std::generic_category(), "engine error"));
    EXPECT_EQ(other.find("engine error"), std::string::npos) << other;
    EXPECT_NE(other.find(std::generic_category().message(EMLINK)), std::string::npos) << other;
    EXPECT_NE(WriteBackFailureText(std::runtime_error("odd")).find("(odd)"), std::string::npos);
}

}  // namespace
