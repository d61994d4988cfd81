// HMAC: HMAC(SHA-256) objects over Botan's message authentication codes.
#include <new>

#include "crypto_tables.h"
#include "fl/fl_frame.h"

namespace {

// Computes keyed authentication codes by wrapping a Botan MAC handle in a heap object, reachable
// through its ops table or the exported functions. Creation leaves the object without a key, so
// the key must be set before data is added and the code is read out. Update may be called
// repeatedly, and destroy frees handle and wrapper together.
fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* module_logger() { return fl_module_logger_get(&g_log, "Hmac"); }

// Index 0 has no algorithm.
const char* hmac_algorithm(int index) { return index == FL_HMAC_SHA256 ? "HMAC(SHA-256)" : nullptr; }

void hmac_destroy(fl_hmac* hmac) {
    if (hmac == nullptr) return;
    botan_mac_destroy(hmac->mac);
    delete hmac;
}

int hmac_clear(fl_hmac* hmac) { return botan_mac_clear(hmac->mac) == 0 ? 0 : 1; }

int hmac_set_key(fl_hmac* hmac, const uint8_t* key, size_t length) {
    if (botan_mac_set_key(hmac->mac, key, length) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_mac_set_key failed");
        return 1;
    }
    return 0;
}

int hmac_update(fl_hmac* hmac, const uint8_t* data, size_t length) {
    if (length == 0) return 0;  // nothing to add, whatever the pointer
    if (botan_mac_update(hmac->mac, data, length) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_mac_update failed");
        return 1;
    }
    return 0;
}

// Writes the full 32-byte code, so output must have at least that much room.
int hmac_final(fl_hmac* hmac, uint8_t* output) {
    if (botan_mac_final(hmac->mac, output) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_mac_final failed");
        return 1;
    }
    return 0;
}

// The entries follow the field order of fl_hmac_ops. Set_key and update have the same signature,
// so swapping them would still compile and would feed the key in as data.
const fl_hmac_ops kHmacOps = {hmac_destroy, hmac_clear, hmac_set_key, hmac_update, hmac_final};

}  // namespace

namespace fl::crypto {
const fl_hmac_provider kHmacProvider = {fl_hmac_create};
}  // namespace fl::crypto

extern "C" {

fl_hmac* fl_hmac_create(int index) {
    const char* algorithm = hmac_algorithm(index);
    botan_mac_t mac = nullptr;
    if (algorithm == nullptr || botan_mac_init(&mac, algorithm, 0) != 0) {
        fl_log(module_logger(), FL_LOG_ERROR, "botan_mac_init failed");
        return nullptr;
    }
    auto* hmac = new (std::nothrow) fl_hmac{&kHmacOps, mac};
    // Until the wrapper exists nothing else owns the handle, so it is released here and the caller
    // gets null.
    if (hmac == nullptr) botan_mac_destroy(mac);
    return hmac;
}

int fl_hmac_set_key(fl_hmac* hmac, const uint8_t* key, size_t length) { return hmac_set_key(hmac, key, length); }

int fl_hmac_update(fl_hmac* hmac, const uint8_t* data, size_t length) { return hmac_update(hmac, data, length); }

int fl_hmac_final(fl_hmac* hmac, uint8_t* output) { return hmac_final(hmac, output); }

void fl_hmac_destroy(fl_hmac* hmac) { hmac_destroy(hmac); }

}  // extern "C"
