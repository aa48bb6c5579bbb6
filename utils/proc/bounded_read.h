// Reads of process files that can wait for ever, made on a helper thread the
// caller stops waiting for.
//
// Reading /proc/PID/cmdline takes the process's memory map lock; a process
// whose lock is held (its mmap waits on a FUSE or network file that never
// answers) makes every such read wait, unkillable by any signal the reader
// could send itself. So the read (open, one read, close) is handed to a
// helper thread, and the caller waits at most the bound. A helper that has
// not come back by then is abandoned: it finishes in its own time, into its
// own buffer, and joins the idle helpers again. While it is out, a read of
// the same file is refused at once, so one stuck process costs one bound,
// not one per look-up: a stuck file refuses reads of that file only. The
// threads are bounded (kMaxHelpers): a read waits for a free helper within
// its bound, and is refused at once only while every helper is out on a
// stuck file of its own. A stat of /proc/PID/exe (which follows the link to
// the executable, possibly on such a file system) and the reading of that
// link go the same way.
//
// A walk of the table hands its command lines over a batch at a time
// (bounded_read_each): one wake-up of a helper and one of the caller for up
// to kBatchReads reads, each read still bounded and refused as above.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace zolt::proc {

// How long a caller waits for one read.
constexpr int kCmdlineBoundMs = 1000;
// Helpers alive at most (idle, at work, or abandoned).
constexpr size_t kMaxHelpers = 8;

// The result of a read or stat that did not come within the bound, or was
// refused because its file still holds an abandoned helper (or every helper
// is abandoned, or no helper thread could be started).
constexpr ssize_t kNotInTime = -2;

// One open, one read of at most `cap` bytes into `out` (zero-filled first),
// one close, of `path`. The bytes read, -1 (errno set) when the file does not
// open or read, kNotInTime.
ssize_t bounded_read(const char* path, char* out, size_t cap);

// stat() of `path`: 0, -1 (errno set), or kNotInTime.
int bounded_stat(const char* path, struct stat* st);

// readlink() of `path` into `out` (`cap` bytes, zero-filled first, the text
// not terminated when it fills them): its length, -1 (errno set), or
// kNotInTime.
ssize_t bounded_readlink(const char* path, char* out, size_t cap);

// Reads handed to one helper at once (bounded_read_each).
constexpr size_t kBatchReads = 8;

// What a batch's caller makes of the bytes of one read (n > 0 bytes), on
// its own thread: `accepts(ctx, data, n)`.
struct read_judge {
  bool (*accepts)(const void* ctx, const char* data, size_t n);
  const void* ctx;
};

// One read of a batch: the bytes read, -1 (the file did not open or read, or
// its path did not fit), or kNotInTime; and whether the judge accepted them.
struct batch_read {
  ssize_t n = -1;
  bool accepted = false;
};

// bounded_read() of "<root>/<pid>/<leaf>" for each of the first `count`
// (at most kBatchReads) `pids`, all handed to one helper: one hand-over for
// the lot instead of one each, with the same answers. Each read still has
// the bound from its own start, a file whose read is stuck is refused at
// once, and where one read of the batch does not come, the reads after it
// are made one by one (in `scratch`, kReadSize bytes). `out[i]` is the
// result for `pids[i]`. `leaf` is a literal.
void bounded_read_each(const char* root, const long* pids, size_t count, const char* leaf,
                       const read_judge& judge, char* scratch, batch_read* out);

// Starts the first helper when none exists yet (0, or the errno value of a
// thread that could not be started): called at a keeper's first look-up, so
// that a later one, a restart's, finds its helper waiting and creates no
// thread on its way.
int ready_a_helper();

// For tests: the bound in milliseconds (0 restores kCmdlineBoundMs), how
// many helpers are abandoned now, and how many jobs were handed to helpers
// since the start.
void set_bounded_read_ms(int ms);
size_t abandoned_helpers();
size_t helper_jobs();

}  // namespace zolt::proc
