// The DEK: one file's data key, held only inside its encryptor and decryptor, and the record that
// wrapping a DEK with a KEK produces.
#include <cstdlib>
#include <new>

#include "fl/fl_keys.h"

namespace {

fl_module_logger g_log = FL_MODULE_LOGGER_INIT;

fl_logger* logger() {
    return fl_module_logger_get(&g_log, "DEK");
}

void destroy_cryptor(fl_symmetric_cryptor* cryptor) {
    if (cryptor != nullptr) cryptor->ops->destroy(cryptor);
}

}  // namespace

extern "C" {

fl_dek* fl_dek_create(int cipher, int mode, const uint8_t* raw_key, size_t raw_length) {
    fl_symmetric_cryptor* encryptor =
        fl_cryptor_provider->create(cipher, mode, FL_PADDING_NONE, FL_DIRECTION_ENCRYPT, raw_key, raw_length);
    fl_symmetric_cryptor* decryptor =
        encryptor != nullptr ? fl_cryptor_provider->create(cipher, mode, FL_PADDING_NONE,
                                                           FL_DIRECTION_DECRYPT, raw_key, raw_length)
                             : nullptr;
    auto* dek = decryptor != nullptr ? new (std::nothrow) fl_dek{encryptor, decryptor, mode} : nullptr;
    if (dek == nullptr) {
        fl_log(logger(), FL_LOG_ERROR, "fl_symmetric_cryptor_create failed");
        destroy_cryptor(encryptor);
        destroy_cryptor(decryptor);
    }
    return dek;
}

int64_t fl_dek_encrypt(fl_dek* dek, uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length) {
    if (dek == nullptr) return -1;
    return dek->encryptor->ops->crypt(dek->encryptor, buffer, length, iv, iv_length);
}

int64_t fl_dek_decrypt(fl_dek* dek, uint8_t* buffer, size_t length, const uint8_t* iv, size_t iv_length) {
    if (dek == nullptr) return -1;
    return dek->decryptor->ops->crypt(dek->decryptor, buffer, length, iv, iv_length);
}

int fl_dek_get_mode(const fl_dek* dek) {
    return dek->mode;
}

void fl_dek_destroy(fl_dek* dek) {
    if (dek == nullptr) return;
    destroy_cryptor(dek->encryptor);
    destroy_cryptor(dek->decryptor);
    delete dek;
}

void fl_dek_record_destroy(fl_dek_record* record) {
    if (record == nullptr) return;
    fl_dek_destroy(record->dek);
    std::free(record->wrapped);
    *record = fl_dek_record{};
}

}  // extern "C"
