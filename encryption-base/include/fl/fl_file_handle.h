/* File handles: every file access of the engine goes through one of these objects. The table of 13
 * operations is modelled on positional POSIX calls. A handle that is bound to no file, the factory,
 * opens, renames, deletes and queries files by path. */
#ifndef FL_FILE_HANDLE_H
#define FL_FILE_HANDLE_H

#include <stddef.h>
#include <stdint.h>

#include "fl_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. The values are the engine's own and are mapped to the operating system's. */
#define FL_O_RDONLY 0x0000
#define FL_O_WRONLY 0x0001
#define FL_O_RDWR 0x0002
#define FL_O_APPEND 0x0008
#define FL_O_CREAT 0x0100 /* create the file, or empty it when it exists */
#define FL_O_TRUNC 0x0200
#define FL_O_EXCL 0x0400 /* with FL_O_CREAT: fail when the file exists */
#define FL_O_OBTAIN_DIR 0x2000

/* st_mode bits. */
#define FL_S_IFMT 0xF000
#define FL_S_IFREG 0x8000
#define FL_S_IFDIR 0x4000
#define FL_S_IFLNK 0xA000

/* What the engine reads of a file's attributes. (st_dev, st_ino) is the file identity. Sizes are
 * 64-bit so that files of any size work. The time fields carry a suffix because <sys/stat.h>
 * defines st_atime and its kin as macros. */
typedef struct fl_stat {
    uint64_t st_dev;
    uint64_t st_ino;
    uint32_t st_mode;
    uint32_t st_nlink;
    int64_t st_size;
    int64_t st_atime_sec;
    int64_t st_mtime_sec;
    int64_t st_ctime_sec;
} fl_stat;

typedef struct fl_file_handle fl_file_handle;

typedef struct fl_file_handle_ops {
    fl_destroy_fn destroy; /* takes the handle */                                                 /* 0 */
    fl_file_handle* (*openat)(fl_file_handle* factory, const char* path, int flags, int mode);     /* 1 */
    fl_file_handle* (*dup)(fl_file_handle* handle);                                                /* 2 */
    int (*renameat)(fl_file_handle* factory, const char* from, const char* to);                    /* 3 */
    int (*unlinkat)(fl_file_handle* factory, const char* path, int flags);                         /* 4 */
    int64_t (*read)(fl_file_handle* handle, void* buffer, size_t size, int64_t offset);            /* 5 */
    int64_t (*write)(fl_file_handle* handle, const void* buffer, size_t size, int64_t offset);     /* 6 */
    int (*truncate)(fl_file_handle* handle, int64_t new_size);                                     /* 7 */
    int (*flush)(fl_file_handle* handle);                                                          /* 8 */
    int (*fsync)(fl_file_handle* handle);                                                          /* 9 */
    int (*fgetattr)(fl_file_handle* handle, fl_stat* st);                                          /* 10 */
    int (*getattr)(fl_file_handle* factory, const char* path, fl_stat* st);                        /* 11 */
    int (*is_readonly)(fl_file_handle* handle);                                                    /* 12 */
} fl_file_handle_ops;

/* The common head of every kind of handle; each kind keeps its own members after it. */
struct fl_file_handle {
    const fl_file_handle_ops* ops;
    int32_t refcount;
};

/* The operating system's file handle: a descriptor on POSIX, a HANDLE on Windows (kept as void* so that
 * this header needs no <windows.h>). */
#ifdef _WIN32
typedef void* fl_os_file;
#define FL_INVALID_OS_FILE ((fl_os_file)(intptr_t)-1) /* INVALID_HANDLE_VALUE */
#else
typedef int fl_os_file;
#define FL_INVALID_OS_FILE (-1)
#endif

/* A handle on an operating-system file. */
typedef struct fl_plain_file_handle {
    fl_file_handle base;
    int32_t owns_handle; /* 1: the file is closed on destroy */
#ifdef _WIN32
    fl_os_file handle; /* FL_INVALID_OS_FILE for the factory */
#else
    fl_os_file fd; /* -1 for the factory */
#endif
} fl_plain_file_handle;

/* Returns null for the invalid value (FL_INVALID_OS_FILE). */
fl_file_handle* fl_plain_file_handle_create(fl_os_file file, int owns_handle);
/* A handle without a file, for the path-based operations. */
fl_file_handle* fl_plain_file_factory_create(void);

/* Dispatchers through the table. An empty slot answers as a failure (null or -1; 0 for is_readonly). */
fl_file_handle* fl_file_handle_openat(fl_file_handle* factory, const char* path, int flags, int mode);
fl_file_handle* fl_file_handle_dup(fl_file_handle* handle);
int fl_file_handle_renameat(fl_file_handle* factory, const char* from, const char* to);
int fl_file_handle_unlinkat(fl_file_handle* factory, const char* path, int flags);
int64_t fl_file_handle_read(fl_file_handle* handle, void* buffer, size_t size, int64_t offset);
int64_t fl_file_handle_write(fl_file_handle* handle, const void* buffer, size_t size, int64_t offset);
int fl_file_handle_truncate(fl_file_handle* handle, int64_t new_size);
int fl_file_handle_flush(fl_file_handle* handle);
int fl_file_handle_fsync(fl_file_handle* handle);
int fl_file_handle_fgetattr(fl_file_handle* handle, fl_stat* st);
int fl_file_handle_getattr(fl_file_handle* factory, const char* path, fl_stat* st);
int fl_file_handle_is_readonly(fl_file_handle* handle);
void fl_file_handle_release(fl_file_handle* handle);

#ifdef __cplusplus
}
#endif

#endif /* FL_FILE_HANDLE_H */
