/* The engine's frame: objects with operation tables and reference counts, error conventions,
 * module loggers, the secure wipe and small string helpers. Every engine module builds on it. */
#ifndef FL_FRAME_H
#define FL_FRAME_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__MINGW32__)
/* MinGW's C++ builds format with its C99-conforming printf (%zu, %lld), which gnu_printf describes. */
#define FL_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#elif defined(__GNUC__)
#define FL_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define FL_PRINTF_FORMAT(fmt_index, first_arg)
#endif

/* ---- Objects ----------------------------------------------------------------------------------
 * An engine object is a structure whose first member points to a constant table of operations;
 * slot 0 of every table destroys the object. Shared objects keep a signed 32-bit reference count
 * directly after the table pointer; it starts at 1 and the release that takes it to 0 destroys. */
/* Slot 0 has this type in every table that fl_object_release may reach, so that it is called through
 * the type it has; each implementation converts the pointer back to its own object. */
typedef void (*fl_destroy_fn)(void* object);

typedef struct fl_object {
    const void* ops; /* points to a table whose slot 0 is an fl_destroy_fn */
    int32_t refcount;
} fl_object;

/* Both accept null. */
void fl_object_retain(void* object);
void fl_object_release(void* object);

/* Atomic helpers for objects that keep their count elsewhere among their fields.
 * fl_refcount_decrement returns the new value. */
void fl_refcount_increment(int32_t* count);
int32_t fl_refcount_decrement(int32_t* count);

/* ---- Errors -------------------------------------------------------------------------------------
 * One convention for the whole C interface: a status result is 0 for success and non-zero for failure
 * (test it with != 0), a count result is the count or -1, a pointer result is null on failure; on
 * failure errno holds the reason. No function returns a library's own error code. The path that opens
 * an encrypted file also leaves one of these codes per thread. */
enum {
    FL_ERROR_NONE = 0,
    FL_ERROR_NO_MEMORY = -10000,
    FL_ERROR_SHORT_HEADER = -9999,
    FL_ERROR_INVALID_HEADER = -9998,
    FL_ERROR_CIPHER_NOT_ALLOWED = -9997,
    FL_ERROR_KEK_NOT_FOUND = -9996,
    FL_ERROR_KEK_CHECKSUM = -9995,
    FL_ERROR_KEK_NOT_DERIVED = -9994,
    FL_ERROR_DEK_UNWRAP = -9993,
    FL_ERROR_KDF_LIMIT = -9992,     /* the header's Argon2 parameters are out of bounds (errno FL_EKDFLIMIT) */
    FL_ERROR_HEADER_TYPE = -9991    /* a password-derived header without the integrity hash (errno EILSEQ) */
};

/* The engine's own errno value for "no usable KEK for this file". */
#define FL_ENOKEK 80
/* The engine's own errno value for "Argon2 parameters beyond the engine's bounds": nothing was derived. */
#define FL_EKDFLIMIT 81

int32_t* fl_last_error(void);

/* ---- Logging ------------------------------------------------------------------------------------ */
typedef enum fl_logger_level {
    FL_LOG_INFO = 0,
    FL_LOG_WARNING = 1,
    FL_LOG_DEBUG = 2,
    FL_LOG_ERROR = 3,
    FL_LOG_FATAL = 4
} fl_logger_level;

typedef struct fl_logger fl_logger;

typedef struct fl_logger_ops {
    void (*destroy)(fl_logger* logger);
    void (*vlog)(fl_logger* logger, fl_logger_level level, const char* format, va_list args);
} fl_logger_ops;

/* A sink embeds this as its first member and keeps its own data after it. */
struct fl_logger {
    pthread_mutex_t lock; /* recursive; fl_log holds it around vlog */
    const fl_logger_ops* ops;
};

/* Sets up and tears down the frame's part of a logger (the recursive lock and the table). */
int fl_logger_init(fl_logger* logger, const fl_logger_ops* ops);
void fl_logger_fini(fl_logger* logger);

typedef fl_logger* (*fl_logger_factory)(const char* module_name);

void fl_set_logger_factory(fl_logger_factory factory);
fl_logger* fl_get_logger(const char* module_name);

/* Writes one message; does nothing for a null logger and never changes errno. */
void fl_log(fl_logger* logger, fl_logger_level level, const char* format, ...) FL_PRINTF_FORMAT(3, 4);

/* A module's cached logger: fetched once, on first use, from any thread.
 * States: 0 not fetched, 2 being fetched, 1 fetched. */
typedef struct fl_module_logger {
    int32_t state;
    fl_logger* logger;
} fl_module_logger;

#define FL_MODULE_LOGGER_INIT {0, NULL}

fl_logger* fl_module_logger_get(fl_module_logger* slot, const char* module_name);

/* ---- Secrets and strings ------------------------------------------------------------------------ */

/* Fills min(buffer_size, count) bytes with value; nothing when the buffer is null, its size is
 * negative as a signed number, or smaller than count. The compiler cannot remove the fill. */
void fl_secure_fill(void* buffer, size_t buffer_size, int value, size_t count);

/* Converts NUL-terminated UTF-8 into a new UTF-16LE buffer (no terminator) of *out_size bytes,
 * to be freed with free(). Returns 0, or 1 on failure (nothing allocated). The empty string fails. */
int fl_str_convert_utf8_utf16le(const char* utf8, uint8_t** out, size_t* out_size);

/* Writes 2*length upper-case hex digits and a NUL into out, or into a new buffer when out is null.
 * Returns the text, or null when length is 0 or memory runs out. */
char* fl_hex_encode(char* out, const void* data, size_t length);

/* Formats into a new buffer of exactly the needed size. Returns the length, or -1 (nothing allocated). */
int fl_asprintf(char** out, const char* format, ...) FL_PRINTF_FORMAT(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* FL_FRAME_H */
