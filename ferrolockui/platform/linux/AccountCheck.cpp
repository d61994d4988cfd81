/*
 * Checks an account's password through PAM and looks up the name of the account this process runs
 * as. CheckAccountPassword opens one PAM transaction per call; while it runs, PAM calls Converse
 * back with a pointer to a Conversation on that function's stack. The password and user name go
 * out through it and the modules' error messages come back. The service name and configuration
 * folder are read from the environment anew for each check.
 */
#include "platform/AccountCheck.h"
#include "platform/linux/PamService.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

namespace tarvex::flvx {
namespace {

constexpr const char* kDefaultService = "ferrolockui";

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// What the conversation function needs: the password to answer with, and the error messages PAM's
// modules showed (they say best why an attempt failed).
struct Conversation {
    // Both pointers borrow the arguments of CheckAccountPassword, so a Conversation must not
    // outlive that call.
    const std::string* user;
    const AccountSecret* password;
    std::string errors;
};

// Answers a password prompt with the password and a visible prompt (a module asking for the login name)
// with the user name; collects error messages; ignores information lines. The answers are malloc'ed
// because PAM frees them (after overwriting the password).
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || messages == nullptr || responses == nullptr || data == nullptr) return PAM_CONV_ERR;
    auto* conversation = static_cast<Conversation*>(data);
    // The zeroed array leaves each resp null, which is a valid answer for messages that need none
    // and lets the clean-up below tell filled entries from empty ones.
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;

    for (int i = 0; i < count; ++i) {
        const pam_message* message = messages[i];
        const char* answer = nullptr;
        switch (message->msg_style) {
            case PAM_PROMPT_ECHO_OFF: answer = conversation->password->c_str(); break;
            case PAM_PROMPT_ECHO_ON: answer = conversation->user->c_str(); break;
            case PAM_ERROR_MSG:
                if (message->msg != nullptr) {
                    if (!conversation->errors.empty()) conversation->errors += '\n';
                    conversation->errors += message->msg;
                }
                break;
            default: break;  // PAM_TEXT_INFO and the like need no answer
        }
        if (answer == nullptr) continue;
        answers[i].resp = strdup(answer);
        if (answers[i].resp == nullptr) {
            // PAM never sees the array after a failure, so the answers made so far are freed here:
            // at i == 2 these are entries 0 and 1. explicit_bzero is used because a plain memset
            // just before free may be optimized away.
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp != nullptr) {
                    explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                    std::free(answers[j].resp);
                }
            }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

}  // namespace

// ---- PAM -------------------------------------------------------------------------------------------

std::string AccountCheckServiceName() {
    const std::string service = EnvironmentValue("FLVX_PAM_SERVICE");
    return service.empty() ? std::string(kDefaultService) : service;
}

std::string AccountCheckConfigFolder() { return EnvironmentValue("FLVX_PAM_CONFDIR"); }

std::string CurrentAccountName() {
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 where the system names no limit.
    if (bufferSize <= 0) bufferSize = 16384;
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    passwd entry{};
    passwd* found = nullptr;
    // A user id without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so
    // both are tested.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return {};
    }
    // pw_name points into buffer, so it is copied into the result before buffer is freed.
    return found->pw_name;
}

// Unavailable means that no transaction could be started and says nothing about the password; a
// failure after that point counts as Rejected, with PAM's own code in pamStatus.
AccountCheckResult CheckAccountPassword(const std::string& user, const AccountSecret& password) {
    Conversation conversation{&user, &password, {}};
    const pam_conv conv{&Converse, &conversation};
    const std::string service = AccountCheckServiceName();
    const std::string folder = AccountCheckConfigFolder();

    AccountCheckResult result;
    pam_handle_t* handle = nullptr;
    const int started = folder.empty() ? pam_start(service.c_str(), user.c_str(), &conv, &handle)
                                       : pam_start_confdir(service.c_str(), user.c_str(), &conv, folder.c_str(), &handle);
    if (started != PAM_SUCCESS || handle == nullptr) {
        result.outcome = AccountCheckResult::Outcome::Unavailable;
        result.pamStatus = started;
        result.reason = pam_strerror(handle, started);
        if (handle != nullptr) pam_end(handle, started);
        return result;
    }

    int status = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // A right password is not enough: the account step can still refuse, for instance, an expired
    // account. It runs only after a successful authentication.
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    result.pamStatus = status;
    if (status == PAM_SUCCESS) {
        result.outcome = AccountCheckResult::Outcome::Verified;
    } else {
        result.outcome = AccountCheckResult::Outcome::Rejected;
        result.reason = conversation.errors.empty() ? std::string(pam_strerror(handle, status)) : conversation.errors;
    }
    // The handle ends last because pam_strerror above still takes it; the final status is handed
    // on to the modules' clean-up.
    pam_end(handle, status);
    return result;
}

}  // namespace tarvex::flvx
