#include "app/EarlyHandOver.h"

#include <fl/fl_frame.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/AppLogging.h"
#include "app/ControllerLog.h"
#include "common/TextConversion.h"
#include "core/DirectOpenFileRequest.h"
#include "core/Model.h"
#include "engine/CryptoEngine.h"

namespace tarvex::flvx {
namespace {

namespace fs = std::filesystem;

// The bound of each wait, as OpenFileClient's.
constexpr std::chrono::milliseconds kBound{5000};

// The absolute path when the usual start would hand this file to a running instance without asking
// anything first; empty otherwise (no such file, a header that cannot be read, a plain file, or a key
// that only the database can tell about: the usual start says so or opens a window).
std::wstring FileToHandOver(const char* argument) {
    if (std::strcmp(argument, kQuitOption) == 0) return {};
    std::wstring path;
    try {
        path = Model::AbsolutePath(FromUtf8(argument));
    } catch (const std::exception&) {
        return {};  // bytes that are no UTF-8: the usual start converts them as the locale says
    }
    std::error_code error;
    const fs::path file = PathFromWide(path);
    if (!fs::exists(fs::symlink_status(file, error)) || error) return {};
    // As the usual start does before it hands a file over: a decryption beside the original killed half
    // way left its plaintext temporary there.
    CryptoEngine::RemoveAbandonedTemporaries(file.parent_path());
    if (!fs::is_regular_file(file, error)) return {};
    CryptoEngine engine;
    const FileStatus status = engine.GetFileStatus(file);
    if (!status.ok || !status.encrypted || !status.passwordDerived) return {};
    return path;
}

}  // namespace

EarlyHandOver HandOverBeforeToolkit(int argc, char** argv) {
    EarlyHandOver result;
    if (argc != 2 || !CanSendDirectly()) return result;
    try {
        if (!InitLogging()) return result;
        const std::wstring path = FileToHandOver(argv[1]);
        if (path.empty()) return result;
        switch (SendOpenFileRequestDirectly(ToUtf8(path), kBound)) {
            case DirectRequest::Delivered:
                fl_log(ControllerLog(), FL_LOG_DEBUG, "Found running 'open file' process.");
                fl_log(ControllerLog(), FL_LOG_DEBUG, "Handed the file over before the toolkit started.");
                result.exitCode = 0;
                break;
            case DirectRequest::Unanswered:
                result.unanswered = true;
                break;
            case DirectRequest::NotReached:
                break;
        }
    } catch (const std::exception& failure) {
        fl_log(ControllerLog(), FL_LOG_ERROR, "The early hand-over failed: %s", failure.what());
    }
    return result;
}

}  // namespace tarvex::flvx
