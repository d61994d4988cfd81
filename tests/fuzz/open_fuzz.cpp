// libFuzzer target for opening whole files: every input becomes a file that the file manager reads the
// status of and decrypts, with the test KEK and the test password (see open_fuzz_checks.h). Build and
// run it with scripts/fuzz.sh SECONDS open.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "open_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One folder and one engine for the whole process; the harness empties the folder after each input
    // and removes it when the process ends, or before it stops on a broken promise.
    static auto harness = std::make_unique<flfuzz::OpenHarness>();
    const std::string broken = harness->Run(data, size);
    if (!broken.empty()) {
        std::fprintf(stderr, "file manager: %s\n", broken.c_str());
        harness.reset();
        std::abort();
    }
    return 0;
}
