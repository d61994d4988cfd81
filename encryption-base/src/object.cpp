// Reference counting shared by every engine object.
#include <atomic>

#include "fl/fl_frame.h"

extern "C" {

void fl_refcount_increment(int32_t* count) {
    // Relaxed is enough, since taking another reference publishes no data; the ordering is in the
    // decrement.
    std::atomic_ref<int32_t>(*count).fetch_add(1, std::memory_order_relaxed);
}

int32_t fl_refcount_decrement(int32_t* count) {
    // fetch_sub returns the old count, so 1 gives 0; acq_rel lets the thread that reaches 0 see
    // the other releasers' writes before destroying.
    return std::atomic_ref<int32_t>(*count).fetch_sub(1, std::memory_order_acq_rel) - 1;
}

void fl_object_retain(void* object) {
    if (object == nullptr) return;
    fl_refcount_increment(&static_cast<fl_object*>(object)->refcount);
}

void fl_object_release(void* object) {
    if (object == nullptr) return;
    auto* header = static_cast<fl_object*>(object);
    if (fl_refcount_decrement(&header->refcount) == 0) {
        // Slot 0 of every operations table destroys the object.
        const auto destroy = *static_cast<const fl_destroy_fn*>(header->ops);
        destroy(object);
    }
}

// Each thread gets its own slot, writable through the pointer.
int32_t* fl_last_error(void) {
    thread_local int32_t last_error = FL_ERROR_NONE;
    return &last_error;
}

}  // extern "C"
