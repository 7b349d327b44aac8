/* The file calls of the C library, wrapped the way nacl_io wraps them: a path inside a mounted
 * html5fs file system is translated to its place under the storage directory, every other path
 * passes through untouched. Defined in the executable, these take the place of the C library's
 * own for FFmpeg, ImageMagick and the system alike.
 *
 * They also take the place of the C library's own in every call made before main, the
 * sanitizers' start-up included (it makes the directories of its log_path), when neither the
 * sanitizers nor the C++ side of the stand-in are ready. So this file is built without sanitizer
 * instrumentation, and until the first mount every call passes straight through, reaching the
 * C++ side only for the two device paths and the terminal's own ioctl. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "nacl_io/ioctl.h"

const char* stand_in_host_path(const char* path, char* buffer, size_t size);
int stand_in_mount(const char* target, const char* type, const void* data);
/* A descriptor of a device ("/dev/tty", "/dev/stdin") once the devices started; -2 otherwise. */
int stand_in_device_open(const char* path, int flags);
int stand_in_tty_ioctl(int fd, const void* argument);

/* Set by the first mount that succeeds; plain static storage, so it reads 0 before main. */
static int mounted;

/* Without the C library's strcmp: the sanitizers intercept that one too. */
static int same_text(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

static int is_device_path(const char* path) {
  return path && (same_text(path, "/dev/tty") || same_text(path, "/dev/stdin"));
}

#define NOT_A_DEVICE (-2)
#define DEVICE(path, flags)                              \
  do {                                                   \
    if (is_device_path(path)) {                          \
      int device_fd = stand_in_device_open(path, flags); \
      if (device_fd != NOT_A_DEVICE) return device_fd;   \
    }                                                    \
  } while (0)

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define HOST(var, path)                                                               \
  char var##_buffer[PATH_MAX];                                                        \
  const char* var = __atomic_load_n(&mounted, __ATOMIC_ACQUIRE)                       \
                        ? stand_in_host_path(path, var##_buffer, sizeof var##_buffer) \
                        : path

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int mount(const char* source, const char* target, const char* type, unsigned long flags,
          const void* data) {
  (void)source;
  (void)flags;
  int result = stand_in_mount(target, type, data);
  if (result == 0) __atomic_store_n(&mounted, 1, __ATOMIC_RELEASE);
  return result;
}

int open(const char* path, int flags, ...) {
  DEVICE(path, flags);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  HOST(host, path);
  return NEXT(open)(host, flags, mode);
}

int open64(const char* path, int flags, ...) {
  DEVICE(path, flags);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  HOST(host, path);
  return NEXT(open64)(host, flags, mode);
}

int __open_2(const char* path, int flags) {
  DEVICE(path, flags);
  HOST(host, path);
  return NEXT(__open_2)(host, flags);
}

int __open64_2(const char* path, int flags) {
  DEVICE(path, flags);
  HOST(host, path);
  return NEXT(__open64_2)(host, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  DEVICE(path, flags);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  HOST(host, path);
  return NEXT(openat)(dirfd, host, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  DEVICE(path, flags);
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  HOST(host, path);
  return NEXT(openat64)(dirfd, host, flags, mode);
}

int creat(const char* path, mode_t mode) {
  HOST(host, path);
  return NEXT(creat)(host, mode);
}

int creat64(const char* path, mode_t mode) {
  HOST(host, path);
  return NEXT(creat64)(host, mode);
}

/* fopen's own open does not pass through the wrappers, so devices are opened here. */
static FILE* open_device_stream(const char* path, const char* mode) {
  if (!is_device_path(path)) return NULL;
  int flags = O_RDONLY;
  if (mode && (mode[0] == 'w' || mode[0] == 'a')) flags = O_WRONLY;
  if (mode && mode[0] && mode[1] == '+') flags = O_RDWR;
  int fd = stand_in_device_open(path, flags);
  if (fd == NOT_A_DEVICE) return NULL;
  if (fd < 0) return (FILE*)-1;
  FILE* stream = fdopen(fd, mode);
  if (!stream) close(fd);
  return stream ? stream : (FILE*)-1;
}

FILE* fopen(const char* path, const char* mode) {
  FILE* device = open_device_stream(path, mode);
  if (device) return device == (FILE*)-1 ? NULL : device;
  HOST(host, path);
  return NEXT(fopen)(host, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  FILE* device = open_device_stream(path, mode);
  if (device) return device == (FILE*)-1 ? NULL : device;
  HOST(host, path);
  return NEXT(fopen64)(host, mode);
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
  HOST(host, path);
  return NEXT(freopen)(path ? host : NULL, mode, stream);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  HOST(host, path);
  return NEXT(freopen64)(path ? host : NULL, mode, stream);
}

int stat(const char* path, struct stat* st) {
  HOST(host, path);
  return NEXT(stat)(host, st);
}

int stat64(const char* path, struct stat64* st) {
  HOST(host, path);
  return NEXT(stat64)(host, st);
}

int lstat(const char* path, struct stat* st) {
  HOST(host, path);
  return NEXT(lstat)(host, st);
}

int lstat64(const char* path, struct stat64* st) {
  HOST(host, path);
  return NEXT(lstat64)(host, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  HOST(host, path);
  return NEXT(fstatat)(dirfd, host, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  HOST(host, path);
  return NEXT(fstatat64)(dirfd, host, st, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* st) {
  HOST(host, path);
  return NEXT(statx)(dirfd, host, flags, mask, st);
}

int access(const char* path, int mode) {
  HOST(host, path);
  return NEXT(access)(host, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) {
  HOST(host, path);
  return NEXT(faccessat)(dirfd, host, mode, flags);
}

int unlink(const char* path) {
  HOST(host, path);
  return NEXT(unlink)(host);
}

int unlinkat(int dirfd, const char* path, int flags) {
  HOST(host, path);
  return NEXT(unlinkat)(dirfd, host, flags);
}

int remove(const char* path) {
  HOST(host, path);
  return NEXT(remove)(host);
}

int rename(const char* from, const char* to) {
  HOST(host_from, from);
  HOST(host_to, to);
  return NEXT(rename)(host_from, host_to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  HOST(host_from, from);
  HOST(host_to, to);
  return NEXT(renameat)(from_dir, host_from, to_dir, host_to);
}

int mkdir(const char* path, mode_t mode) {
  HOST(host, path);
  return NEXT(mkdir)(host, mode);
}

int rmdir(const char* path) {
  HOST(host, path);
  return NEXT(rmdir)(host);
}

DIR* opendir(const char* path) {
  HOST(host, path);
  return NEXT(opendir)(host);
}

int truncate(const char* path, off_t length) {
  HOST(host, path);
  return NEXT(truncate)(host, length);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == TIOCNACLOUTPUT) return stand_in_tty_ioctl(fd, argument);
  return NEXT(ioctl)(fd, request, argument);
}

/* Referenced by the link options of the platform library, so that every executable takes these
 * wrappers out of the archive even when its own code calls none of them. */
int stand_in_kernel_wrap_anchor = 1;
