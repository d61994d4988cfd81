// Calls through a file handle's operations table, whatever kind of handle it is. A null handle or an
// empty slot answers as a failure (errno EINVAL or ENOSYS), never as a crash.
#include <cerrno>

#include "fl/fl_file_handle.h"

namespace {

// The slot of `handle`'s table, or null when there is no handle or the slot is empty (errno then says which).
template <typename Slot>
Slot slot_of(fl_file_handle* handle, Slot fl_file_handle_ops::*slot) {
    if (handle == nullptr || handle->ops == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    Slot operation = handle->ops->*slot;
    if (operation == nullptr) errno = ENOSYS;
    return operation;
}

}  // namespace

extern "C" {

fl_file_handle* fl_file_handle_openat(fl_file_handle* factory, const char* path, int flags, int mode) {
    const auto operation = slot_of(factory, &fl_file_handle_ops::openat);
    return operation != nullptr ? operation(factory, path, flags, mode) : nullptr;
}

fl_file_handle* fl_file_handle_dup(fl_file_handle* handle) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::dup);
    return operation != nullptr ? operation(handle) : nullptr;
}

int fl_file_handle_renameat(fl_file_handle* factory, const char* from, const char* to) {
    const auto operation = slot_of(factory, &fl_file_handle_ops::renameat);
    return operation != nullptr ? operation(factory, from, to) : -1;
}

int fl_file_handle_unlinkat(fl_file_handle* factory, const char* path, int flags) {
    const auto operation = slot_of(factory, &fl_file_handle_ops::unlinkat);
    return operation != nullptr ? operation(factory, path, flags) : -1;
}

int64_t fl_file_handle_read(fl_file_handle* handle, void* buffer, size_t size, int64_t offset) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::read);
    return operation != nullptr ? operation(handle, buffer, size, offset) : -1;
}

int64_t fl_file_handle_write(fl_file_handle* handle, const void* buffer, size_t size, int64_t offset) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::write);
    return operation != nullptr ? operation(handle, buffer, size, offset) : -1;
}

int fl_file_handle_truncate(fl_file_handle* handle, int64_t new_size) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::truncate);
    return operation != nullptr ? operation(handle, new_size) : -1;
}

int fl_file_handle_flush(fl_file_handle* handle) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::flush);
    return operation != nullptr ? operation(handle) : -1;
}

int fl_file_handle_fsync(fl_file_handle* handle) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::fsync);
    return operation != nullptr ? operation(handle) : -1;
}

int fl_file_handle_fgetattr(fl_file_handle* handle, fl_stat* st) {
    const auto operation = slot_of(handle, &fl_file_handle_ops::fgetattr);
    return operation != nullptr ? operation(handle, st) : -1;
}

int fl_file_handle_getattr(fl_file_handle* factory, const char* path, fl_stat* st) {
    const auto operation = slot_of(factory, &fl_file_handle_ops::getattr);
    return operation != nullptr ? operation(factory, path, st) : -1;
}

// "Not read-only" is the answer when nobody can tell; it is not a failure, so errno stays as it was.
int fl_file_handle_is_readonly(fl_file_handle* handle) {
    if (handle == nullptr || handle->ops == nullptr || handle->ops->is_readonly == nullptr) return 0;
    return handle->ops->is_readonly(handle);
}

void fl_file_handle_release(fl_file_handle* handle) { fl_object_release(handle); }

}  // extern "C"
