// libFuzzer target for the header reader: every input, cut or padded to 4096 bytes, goes through the
// validation and, when it passes, through every getter. Build and run it with scripts/fuzz.sh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "header_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string broken = flfuzz::CheckHeader(flfuzz::HeaderFromInput(data, size));
    if (!broken.empty()) {
        std::fprintf(stderr, "header reader: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
