// A PAM service of the test's own: a folder with one service file that checks passwords against a
// plain-text list with pam_matrix (from libpam-wrapper), and the environment that points the account
// check at it. Restores the environment when it goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fltest {

inline constexpr const char* kPamMatrixModule = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
inline constexpr const char* kTestPamService = "flvxtest";

class TestPamService {
public:
    struct Account {
        std::string user;
        std::string password;
        std::string service;  // the service the account may use
    };

    TestPamService(const std::filesystem::path& folder, const std::vector<Account>& accounts) {
        std::filesystem::create_directories(folder / "pam.d");
        const std::filesystem::path passdb = folder / "passdb";
        {
            std::ofstream out(passdb);
            for (const Account& account : accounts) {
                out << account.user << ':' << account.password << ':' << account.service << '\n';
            }
        }
        {
            std::ofstream out(folder / "pam.d" / kTestPamService);
            out << "auth required " << kPamMatrixModule << " passdb=" << passdb.string() << '\n'
                << "account required " << kPamMatrixModule << " passdb=" << passdb.string() << '\n';
        }
        for (const char* name : {"FLVX_PAM_SERVICE", "FLVX_PAM_CONFDIR"}) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("FLVX_PAM_SERVICE", kTestPamService, 1);
        setenv("FLVX_PAM_CONFDIR", (folder / "pam.d").c_str(), 1);
    }
    ~TestPamService() {
        const char* names[] = {"FLVX_PAM_SERVICE", "FLVX_PAM_CONFDIR"};
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) setenv(names[i], saved_[i]->c_str(), 1);
            else unsetenv(names[i]);
        }
    }
    TestPamService(const TestPamService&) = delete;
    TestPamService& operator=(const TestPamService&) = delete;

    static bool ModuleInstalled() { return std::filesystem::exists(kPamMatrixModule); }

private:
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace fltest
