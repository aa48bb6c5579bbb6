// Whole-file helpers over stdio and the POSIX file calls.
#include "utils/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Closes on scope exit without disturbing the errno the caller reports.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now; 0 or -1 with errno like close(2).
  int reset() {
    if (fd_ < 0) return 0;
    const int saved = errno;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc == 0) errno = saved;
    return rc;
  }

 private:
  int fd_;
};

// "e": the descriptor is close-on-exec, so a shell forked meanwhile by another
// thread does not inherit it.
UniqueFile open_for_reading(const char* path, const char* mode) {
  if (path == nullptr) return nullptr;
  return UniqueFile(std::fopen(path, mode));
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

// A temporary left behind by a failed rename keeps its old permissions when
// reused; narrow them so a secret is never more readable than asked.
void narrow_mode(int fd, unsigned mode) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return;
  const mode_t now = st.st_mode & 07777;
  if ((now & ~mode) != 0) fchmod(fd, now & mode);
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

bool u_file_exists(const char* path) { return open_for_reading(path, "re") != nullptr; }

bool u_file_exists(const u_string& path) { return u_file_exists(path.c_str()); }

int64_t u_file_size(const char* path) {
  UniqueFile f = open_for_reading(path, "rbe");
  if (!f) return -1;
  if (fseeko(f.get(), 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(ftello(f.get()));
}

int64_t u_file_size(const u_string& path) { return u_file_size(path.c_str()); }

u_string u_file_read(const u_string& path) {
  u_string text;
  UniqueFile f = open_for_reading(path.c_str(), "rbe");
  if (!f) return text;
  constexpr size_t kChunk = 8192;
  char buffer[kChunk + 100];
  for (;;) {
    const size_t n = std::fread(buffer, 1, kChunk, f.get());
    if (n == 0) break;
    buffer[n] = '\0';
    text.append(buffer);  // as a C string: a NUL ends this chunk's text
  }
  return text;
}

int u_file_write(const u_string& path, const u_string& content, unsigned mode) {
  if (path.empty()) {
    errno = ENOENT;
    return 5;
  }
  const std::string temporary = path.str() + ".tmp.writing";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     static_cast<mode_t>(mode & 07777)));
  if (fd.get() < 0) return 5;
  narrow_mode(fd.get(), mode);
  // A short temporary must never replace a good file: on a failed write or
  // close the target stays as it was.
  if (!write_all(fd.get(), content.str().data(), content.length()) || fd.reset() != 0) {
    const int saved = errno;
    fd.reset();
    ::unlink(temporary.c_str());
    errno = saved;
    return 5;
  }
  ::rename(temporary.c_str(), path.c_str());  // not reported; the next write reuses the name
  return 0;
}

void u_file_remove(const u_string& path) { std::remove(path.c_str()); }

bool u_dir_exists(const char* path) {
  if (path == nullptr) return false;
  return UniqueDir(opendir(path)) != nullptr;
}

bool u_dir_exists(const u_string& path) { return u_dir_exists(path.c_str()); }

int u_mkdir_chain(const u_string& path, bool skip_if_exists) {
  if (skip_if_exists && u_dir_exists(path)) return 0;
  make_each_component(path.str(), 0775);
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

}  // namespace zolt
