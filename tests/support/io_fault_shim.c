// A disk that fails on cue, for the end-to-end tests of the gateway's
// spool: an LD_PRELOAD library that makes chosen file operations of the
// process it is loaded into fail, the way a bad disk or a full file system
// makes them fail, while every other call goes to the C library unchanged.
//
//   HARROWLARK_FAULT="KIND:PATH:WHICH:ERRNO[,KIND:PATH:WHICH:ERRNO...]"
//
//   KIND   fdatasync, fsync, pwrite, pread, read, ftruncate, or open (open,
//          openat and their 64-bit and fortified forms)
//   PATH   a part of the file's path: as given to open, the descriptor's
//          /proc/self/fd link for the others
//   WHICH  N fails the Nth such call on a matching path (counted from 1,
//          per rule), N+ that one and every later one
//   ERRNO  EIO, ENOSPC, EROFS, EDQUOT, or a number
//
// e.g. "fdatasync:0001.seg:6:EIO" or "pread:0002.seg:1+:EIO". A failed call
// does nothing and returns -1 with that errno, and the failure is reported
// on standard error ("io-fault: fdatasync PATH: Input/output error (call
// 6)"), so that a test can tell that its fault was met.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum Kind { kFdatasync, kFsync, kPwrite, kPread, kRead, kFtruncate, kOpen, kKinds };
static const char* const kKindNames[kKinds] = {"fdatasync", "fsync",     "pwrite", "pread",
                                               "read",      "ftruncate", "open"};

struct Rule {
  enum Kind kind;
  char path[256];
  unsigned long nth;
  int and_later;
  int err;
  atomic_ulong seen;
};

static struct Rule rules[16];
static int rule_count;
static int wanted[kKinds];  // whether any rule names the kind

static int ParseErrno(const char* s) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EDQUOT", EDQUOT}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    if (strcmp(s, kNames[i].name) == 0) return kNames[i].value;
  }
  return atoi(s);
}

// Fails loudly: a test whose fault is misspelt would otherwise pass without
// it.
static void Malformed(const char* rule) {
  fprintf(stderr, "io-fault: cannot read the rule \"%s\" of HARROWLARK_FAULT\n", rule);
  _exit(97);
}

__attribute__((constructor)) static void ReadRules(void) {
  const char* text = getenv("HARROWLARK_FAULT");
  if (text == NULL) return;
  static char copy[4096];
  snprintf(copy, sizeof copy, "%s", text);
  char* save = NULL;
  for (char* r = strtok_r(copy, ",", &save); r != NULL; r = strtok_r(NULL, ",", &save)) {
    char* fields[4];
    char* inner = NULL;
    int n = 0;
    for (char* f = strtok_r(r, ":", &inner); f != NULL && n < 4; f = strtok_r(NULL, ":", &inner)) {
      fields[n++] = f;
    }
    if (n != 4 || rule_count == (int)(sizeof rules / sizeof rules[0])) Malformed(r);
    struct Rule* rule = &rules[rule_count];
    int kind = 0;
    while (kind < kKinds && strcmp(fields[0], kKindNames[kind]) != 0) ++kind;
    char* end = NULL;
    rule->nth = strtoul(fields[2], &end, 10);
    rule->and_later = *end == '+';
    rule->err = ParseErrno(fields[3]);
    if (kind == kKinds || rule->nth == 0 || (*end != '\0' && *end != '+') || rule->err <= 0) {
      Malformed(r);
    }
    rule->kind = (enum Kind)kind;
    snprintf(rule->path, sizeof rule->path, "%s", fields[1]);
    wanted[kind] = 1;
    ++rule_count;
  }
}

// The errno a call of kind on path is to fail with, or 0.
static int FaultFor(enum Kind kind, const char* path) {
  for (int i = 0; i < rule_count; ++i) {
    struct Rule* r = &rules[i];
    if (r->kind != kind || strstr(path, r->path) == NULL) continue;
    const unsigned long n = atomic_fetch_add(&r->seen, 1) + 1;
    if (n == r->nth || (r->and_later && n > r->nth)) {
      char line[512];
      const int len = snprintf(line, sizeof line, "io-fault: %s %s: %s (call %lu)\n",
                               kKindNames[kind], path, strerror(r->err), n);
      if (len > 0) (void)!write(2, line, (size_t)len < sizeof line ? (size_t)len : sizeof line);
      return r->err;
    }
  }
  return 0;
}

static int FaultForFd(enum Kind kind, int fd) {
  if (!wanted[kind]) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return FaultFor(kind, path);
}

static int FaultForOpen(int dir_fd, const char* name) {
  if (!wanted[kOpen] || name == NULL) return 0;
  if (name[0] == '/' || dir_fd == AT_FDCWD) return FaultFor(kOpen, name);
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return FaultFor(kOpen, name);
  snprintf(path + n, sizeof path - (size_t)n, "/%s", name);
  return FaultFor(kOpen, path);
}

// The next definition of name after this library's: the C library's, or a
// sanitizer's that leads to it.
static void* Next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) {
    fprintf(stderr, "io-fault: no %s to wrap\n", name);
    _exit(97);
  }
  return f;
}

#define NEXT(type, name)              \
  static type next_;                  \
  if (next_ == NULL) {                \
    void* f = Next(name);             \
    memcpy(&next_, &f, sizeof next_); \
  }

#define FAIL_WITH(e) \
  do {               \
    errno = (e);     \
    return -1;       \
  } while (0)

typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef int (*FdFn)(int);
typedef int (*TruncateFn)(int, off_t);
typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*Open2Fn)(const char*, int);
typedef int (*OpenAt2Fn)(int, const char*, int);

#define WRAP_FD(name, kind)             \
  int name(int fd) {                    \
    NEXT(FdFn, #name)                   \
    const int e = FaultForFd(kind, fd); \
    if (e != 0) FAIL_WITH(e);           \
    return next_(fd);                   \
  }
WRAP_FD(fdatasync, kFdatasync)
WRAP_FD(fsync, kFsync)

ssize_t read(int fd, void* buf, size_t n) {
  NEXT(ReadFn, "read")
  const int e = FaultForFd(kRead, fd);
  if (e != 0) FAIL_WITH(e);
  return next_(fd, buf, n);
}

#define WRAP_PREAD(name)                                    \
  ssize_t name(int fd, void* buf, size_t n, off_t offset) { \
    NEXT(PreadFn, #name)                                    \
    const int e = FaultForFd(kPread, fd);                   \
    if (e != 0) FAIL_WITH(e);                               \
    return next_(fd, buf, n, offset);                       \
  }
WRAP_PREAD(pread)
WRAP_PREAD(pread64)

#define WRAP_PWRITE(name)                                         \
  ssize_t name(int fd, const void* buf, size_t n, off_t offset) { \
    NEXT(PwriteFn, #name)                                         \
    const int e = FaultForFd(kPwrite, fd);                        \
    if (e != 0) FAIL_WITH(e);                                     \
    return next_(fd, buf, n, offset);                             \
  }
WRAP_PWRITE(pwrite)
WRAP_PWRITE(pwrite64)

#define WRAP_TRUNCATE(name)                   \
  int name(int fd, off_t length) {            \
    NEXT(TruncateFn, #name)                   \
    const int e = FaultForFd(kFtruncate, fd); \
    if (e != 0) FAIL_WITH(e);                 \
    return next_(fd, length);                 \
  }
WRAP_TRUNCATE(ftruncate)
WRAP_TRUNCATE(ftruncate64)

// The mode is there only with O_CREAT or O_TMPFILE.
#define MODE_ARG(flags, mode)              \
  mode_t mode = 0;                         \
  if ((flags) & (O_CREAT | __O_TMPFILE)) { \
    va_list args;                          \
    va_start(args, flags);                 \
    mode = (mode_t)va_arg(args, unsigned); \
    va_end(args);                          \
  }

#define WRAP_OPEN(name)                         \
  int name(const char* path, int flags, ...) {  \
    NEXT(OpenFn, #name)                         \
    MODE_ARG(flags, mode)                       \
    const int e = FaultForOpen(AT_FDCWD, path); \
    if (e != 0) FAIL_WITH(e);                   \
    return next_(path, flags, mode);            \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                  \
  int name(int dir_fd, const char* path, int flags, ...) { \
    NEXT(OpenAtFn, #name)                                  \
    MODE_ARG(flags, mode)                                  \
    const int e = FaultForOpen(dir_fd, path);              \
    if (e != 0) FAIL_WITH(e);                              \
    return next_(dir_fd, path, flags, mode);               \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

// What a program built with _FORTIFY_SOURCE calls instead.
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dir_fd, const char* path, int flags);
int __openat64_2(int dir_fd, const char* path, int flags);

#define WRAP_OPEN_2(name)                       \
  int name(const char* path, int flags) {       \
    NEXT(Open2Fn, #name)                        \
    const int e = FaultForOpen(AT_FDCWD, path); \
    if (e != 0) FAIL_WITH(e);                   \
    return next_(path, flags);                  \
  }
WRAP_OPEN_2(__open_2)
WRAP_OPEN_2(__open64_2)

#define WRAP_OPENAT_2(name)                           \
  int name(int dir_fd, const char* path, int flags) { \
    NEXT(OpenAt2Fn, #name)                            \
    const int e = FaultForOpen(dir_fd, path);         \
    if (e != 0) FAIL_WITH(e);                         \
    return next_(dir_fd, path, flags);                \
  }
WRAP_OPENAT_2(__openat_2)
WRAP_OPENAT_2(__openat64_2)
