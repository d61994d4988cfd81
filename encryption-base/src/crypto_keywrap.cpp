// The key wrapper: RFC 3394 AES key wrap with the default initial value, through Botan.
#include <cerrno>

#include "crypto_tables.h"
#include "fl/fl_frame.h"

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* module_logger() { return fl_module_logger_get(&g_log, "KeyWrapper"); }

// Wrapping adds one 8-byte integrity block.
constexpr size_t kIntegrityBlockLength = 8;

size_t wrapped_size(size_t key_length) { return key_length + kIntegrityBlockLength; }

// Too short to hold the integrity block: nothing can come out of it.
size_t unwrapped_size(size_t wrapped_length) {
    return wrapped_length >= kIntegrityBlockLength ? wrapped_length - kIntegrityBlockLength : 0;
}

}  // namespace

namespace fl::crypto {
const fl_key_wrapper_provider kKeyWrapProvider = {wrapped_size, unwrapped_size, fl_key_wrapper_wrap,
                                                  fl_key_wrapper_unwrap};
}  // namespace fl::crypto

extern "C" {

int fl_key_wrapper_wrap(const uint8_t* kek, size_t kek_length, const uint8_t* key, size_t key_length,
                        uint8_t* output) {
    size_t output_length = wrapped_size(key_length);
    const int rc = botan_key_wrap3394(key, key_length, kek, kek_length, output, &output_length);
    if (rc == 0) return 0;
    fl_log(module_logger(), FL_LOG_ERROR, "botan_key_wrap3394 failed: %d", rc);
    errno = EINVAL;
    return 1;
}

int fl_key_wrapper_unwrap(const uint8_t* kek, size_t kek_length, const uint8_t* wrapped, size_t wrapped_length,
                          uint8_t* output) {
    size_t output_length = unwrapped_size(wrapped_length);
    const int rc = botan_key_unwrap3394(wrapped, wrapped_length, kek, kek_length, output, &output_length);
    if (rc == 0) return 0;
    fl_log(module_logger(), FL_LOG_ERROR, "botan_key_unwrap3394 failed: %d", rc);
    errno = EINVAL;
    return 1;
}

}  // extern "C"
