// Whole-file helpers over stdio and the POSIX file calls.
#include "utils/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/unique_dir.h"
#include "utils/unique_fd.h"

namespace {

using zolt::unique_fd;

// Opened for reading without waiting: O_NONBLOCK makes a FIFO without a
// writer (or a device) open at once, O_NOCTTY keeps a terminal from becoming
// ours. Close-on-exec, so a shell forked meanwhile by another thread does not
// inherit it.
int open_for_reading(const char* path) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Creates every directory of the path, "/"-separated parts in order; empty
// parts (doubled separators) add nothing. Results are ignored on purpose.
void make_each_component(const std::string& path, mode_t mode) {
  const int saved = errno;
  std::string current = (!path.empty() && path[0] == '/') ? "/" : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      current.append(path, start, end - start);
      ::mkdir(current.c_str(), mode);
      current += '/';
    }
    start = end + 1;
  }
  errno = saved;
}

}  // namespace

bool u_file_exists(const char* path) { return unique_fd(open_for_reading(path)).get() >= 0; }

bool u_file_exists(const u_string& path) { return u_file_exists(path.c_str()); }

int64_t u_file_size(const char* path) {
  unique_fd fd(open_for_reading(path));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t u_file_size(const u_string& path) { return u_file_size(path.c_str()); }

u_string u_file_read(const u_string& path) {
  std::string bytes;
  const zolt::read_result r = zolt::read_regular_file(path.c_str(), zolt::kWholeFileCap, &bytes);
  if (r != zolt::read_result::ok && r != zolt::read_result::too_large) return u_string();
  // chunk by chunk, each as a C string: a NUL ends its chunk's text
  constexpr size_t kChunk = 8192;
  u_string text;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    const size_t n = std::min(kChunk, bytes.size() - at);
    const void* nul = std::memchr(bytes.data() + at, '\0', n);
    text.append(bytes.data() + at,
                nul ? static_cast<size_t>(static_cast<const char*>(nul) - (bytes.data() + at)) : n);
  }
  return text;
}

int u_file_write(const u_string& path, const u_string& content, unsigned mode) {
  if (path.empty()) {
    errno = ENOENT;
    return 5;
  }
  // the temporary beside the target, so the rename stays on its file system
  const std::string temporary = path.str() + ".tmp.writing";
  const int error = zolt::replace_file(path.c_str(), temporary.c_str(), content.str(), mode);
  if (error == 0) return 0;
  errno = error;
  return 5;
}

void u_file_remove(const u_string& path) { std::remove(path.c_str()); }

bool u_dir_exists(const char* path) {
  if (path == nullptr) return false;
  return static_cast<bool>(zolt::unique_dir(opendir(path)));
}

bool u_dir_exists(const u_string& path) { return u_dir_exists(path.c_str()); }

int u_mkdir_chain(const u_string& path, bool skip_if_exists, unsigned mode) {
  if (skip_if_exists && u_dir_exists(path)) return 0;
  make_each_component(path.str(), static_cast<mode_t>(mode));
  return 0;
}

// This used to hand "mkdir -p <path>" to the shell. The path comes from our
// own argv[0] and the install tree, and a shell would read any ";", "$" or
// blank in it as syntax; creating the components here does what "mkdir -p"
// did, for any length, and runs nothing.
void u_mkdir_shell(const u_string& path) {
  if (u_dir_exists(path)) return;
  make_each_component(path.str(), 0777);
}

namespace zolt {

namespace {

// Reads what `fd` opened, when it is a regular file, up to `cap` bytes.
read_result read_opened(const unique_fd& fd, size_t cap, std::string* out, struct stat* st_out) {
  out->clear();
  if (fd.get() < 0) return read_result::missing;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return read_result::failed;
  if (st_out != nullptr) *st_out = st;
  if (!S_ISREG(st.st_mode)) return read_result::not_regular;
  // /proc and /sys texts report no size: read until the end, or one byte past
  // the cap to know there was more.
  // A file that tells its size is read in one chunk of about that size: the
  // small files read on a keeper's pass (the provisioning file, a few KiB)
  // cost no 64 KiB buffer each time.
  constexpr size_t kChunk = 65536;
  const size_t chunk =
      st.st_size > 0 ? std::min(kChunk, std::min<size_t>(static_cast<size_t>(st.st_size), cap) + 1)
                     : kChunk;
  if (st.st_size > 0) out->reserve(std::min<size_t>(static_cast<size_t>(st.st_size), cap) + 1);
  std::unique_ptr<char[]> buffer(new char[chunk]);
  for (;;) {
    const size_t want = std::min(chunk, cap + 1 - out->size());
    const ssize_t n = ::read(fd.get(), buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_result::failed;
    }
    if (n == 0) return read_result::ok;
    out->append(buffer.get(), static_cast<size_t>(n));
    if (out->size() > cap) {
      out->resize(cap);
      return read_result::too_large;
    }
  }
}

}  // namespace

read_result read_regular_file(const char* path, size_t cap, std::string* out, struct stat* st_out) {
  return read_opened(unique_fd(open_for_reading(path)), cap, out, st_out);
}

bool read_error_gives_up(int code) {
  switch (code) {
    case EPERM: case EBADF: case EACCES: case EPIPE: case ETIME: case ECOMM: case EPROTO:
    case ENOTSOCK: case EADDRINUSE: case EADDRNOTAVAIL: case ENETUNREACH: case ENETRESET:
    case ECONNABORTED: case ECONNRESET: case ENOTCONN: case ESHUTDOWN: case ETIMEDOUT:
    case ECONNREFUSED: case EHOSTDOWN: case EHOSTUNREACH: case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

guarded_read read_guarded_file(const char* path, size_t cap, std::string* text,
                               unsigned* owner_uid, std::string* fault) {
  // open_for_reading's flags (no wait on a FIFO or device) and O_NOFOLLOW:
  // the last component is not followed
  unique_fd fd(path ? ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY) : -1);
  if (fd.get() < 0) {
    if (path == nullptr || errno == ENOENT) return guarded_read::absent;
    *fault = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return guarded_read::refused;
  }
  struct stat st {};
  switch (read_opened(fd, cap, text, &st)) {
    case read_result::ok:
      *owner_uid = st.st_uid;
      return guarded_read::ok;
    case read_result::not_regular:
      *fault = "not a regular file";
      break;
    case read_result::too_large:
      *fault = "larger than " + std::to_string(cap) + " bytes";
      break;
    default:
      *fault = std::strerror(errno);
      break;
  }
  text->clear();
  return guarded_read::refused;
}

namespace {

// Creates `temporary` fresh for writing in `dir`: whatever sits at its name
// (a leftover of a write cut short, or a link someone planted) is removed,
// never followed, and the name is then taken with O_EXCL. Someone who puts a
// new entry there in between makes the open fail; it is tried again a few
// times.
int create_fresh(int dir, const char* temporary, unsigned mode, unique_fd* fd) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ::unlinkat(dir, temporary, 0);
    *fd = unique_fd(::openat(dir, temporary,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                             static_cast<mode_t>(mode & 07777)));
    if (fd->get() >= 0) return 0;
    if (errno != EEXIST) break;
  }
  return errno ? errno : EIO;
}

// Writes the open temporary and renames it over `name`; on a failure the
// temporary is removed and the target left as it was.
int fill_and_rename(int dir, unique_fd& fd, const char* temporary, const char* name,
                    std::string_view content) {
  // A short temporary must never replace a good file: on a failed write or
  // close the target stays as it was.
  if (!write_all(fd.get(), content.data(), content.size()) || fd.reset() != 0) {
    const int saved = errno ? errno : EIO;
    fd.reset();
    ::unlinkat(dir, temporary, 0);
    return saved;
  }
  // rename(2) replaces the name, never what a link there points at
  if (::renameat(dir, temporary, dir, name) != 0) {
    const int saved = errno ? errno : EIO;
    ::unlinkat(dir, temporary, 0);
    return saved;
  }
  return 0;
}

}  // namespace

int replace_file_at(int dir, const char* name, const char* temporary, std::string_view content,
                    unsigned mode) {
  if (name == nullptr || temporary == nullptr) return ENOENT;
  unique_fd fd;
  if (const int error = create_fresh(dir, temporary, mode, &fd); error != 0) return error;
  return fill_and_rename(dir, fd, temporary, name, content);
}

int replace_file(const char* path, const char* temporary, std::string_view content,
                 unsigned mode) {
  return replace_file_at(AT_FDCWD, path, temporary, content, mode);
}

std::string unpredictable_suffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12] = {};
  size_t got = 0;
  // Never waits: at early boot, on a board without a hardware generator and
  // an older kernel, the pool may not be ready yet (EAGAIN), and the
  // daemon's first write must not wait for it. The names need only be new
  // to whoever would plant something there: the temporaries are taken with
  // O_EXCL all the same.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n > 0) got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  std::string suffix;
  // A pool not ready yet (or no getrandom): the clock and the address of a
  // local still vary per call
  if (got < sizeof bytes) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
                   reinterpret_cast<uintptr_t>(&ts);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(b ^ (mix >> 56));
    }
  }
  for (unsigned char b : bytes) suffix += kLetters[b % (sizeof kLetters - 1)];
  return suffix;
}

int replace_file_shared(const char* path, std::string_view content, unsigned mode) {
  if (path == nullptr) return ENOENT;
  // A name no one can guess and O_EXCL: what another user put in the folder
  // is never removed, opened or written; a name taken meanwhile is a new draw.
  unique_fd fd;
  std::string temporary;
  for (int attempt = 0; attempt < 5; ++attempt) {
    temporary = std::string(path) + ".tmp." + unpredictable_suffix();
    fd = unique_fd(::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode & 07777)));
    if (fd.get() >= 0 || errno != EEXIST) break;
  }
  if (fd.get() < 0) return errno ? errno : EIO;
  return fill_and_rename(AT_FDCWD, fd, temporary.c_str(), path, content);
}

int open_root_only_dir(const char* path, bool create, unique_fd* out) {
  if (path == nullptr) return ENOENT;
  // without a trailing "/": with one, a link at the folder's name would be
  // followed despite O_NOFOLLOW
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (create && ::mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  unique_fd dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ELOOP ? ENOTDIR : errno;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return errno ? errno : EIO;
  // In a folder another user can write, they could swap the file or its
  // temporary under the daemon; one of theirs is not trusted either.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  *out = std::move(dir);
  return 0;
}

int remove_in_own_folder(const char* path) {
  const std::string text = path ? path : "";
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 >= text.size()) return ENOENT;
  unique_fd folder;
  const std::string name = slash == 0 ? "/" : text.substr(0, slash);
  if (const int refused = open_root_only_dir(name.c_str(), false, &folder); refused != 0)
    return refused;
  return ::unlinkat(folder.get(), text.c_str() + slash + 1, 0) == 0 ? 0 : errno;
}

int replace_or_remove_at(int dir, const char* name, const char* temporary,
                         std::string_view content, unsigned mode) {
  int error = replace_file_at(dir, name, temporary, content, mode);
  if (error == 0) return 0;
  // Removing a name takes no space: a reader finds no file rather than a
  // past one. On a full file system that frees the old file's space (unless
  // a reader still holds it open), and the new text may fit in it: tried once
  // more, so that a nearly full folder keeps a current view.
  ::unlinkat(dir, name, 0);
  if (error == ENOSPC || error == EDQUOT) error = replace_file_at(dir, name, temporary, content, mode);
  return error;
}

}  // namespace zolt
