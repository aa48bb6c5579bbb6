// Whole-file helpers: existence and size tests, read, crash-safe replace,
// removal, directory tests and creation. None of them logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/string.h"
#include "utils/unique_fd.h"

// Every open here is non-blocking: a FIFO or a device at a path never holds
// the caller, and only regular files are ever read.

// True when the path opens for reading (a directory, a FIFO or a device
// counts too; nothing is read).
bool u_file_exists(const char* path);
bool u_file_exists(const u_string& path);
// Size in bytes of a regular file, or -1 when the path does not open for
// reading or is not a regular file.
int64_t u_file_size(const char* path);
int64_t u_file_size(const u_string& path);
// The content of a regular file, at most its first zolt::kWholeFileCap bytes,
// taken in 8192-byte chunks; a NUL byte ends its chunk's text. Empty when the
// file does not open or is not a regular file.
u_string u_file_read(const u_string& path);
// Writes path + ".tmp.writing" and renames it over the path (see
// zolt::replace_file). 0, or 5 when the temporary cannot be created or
// written, or the rename fails (the target is then untouched, no temporary
// is left and errno tells why). `mode` is the file's permission before the
// umask: files holding secrets pass 0600.
int u_file_write(const u_string& path, const u_string& content, unsigned mode = 0666);
// Removes a file, or an empty directory.
void u_file_remove(const u_string& path);
// True when the path opens as a directory.
bool u_dir_exists(const char* path);
bool u_dir_exists(const u_string& path);
// Creates each missing directory of the path with mode 0775 (umask applies);
// failures are ignored, doubled separators are harmless. Always 0. With
// `skip_if_exists`, an existing directory is left alone at once.
// `mode` is that of each part created (the umask applies).
int u_mkdir_chain(const u_string& path, bool skip_if_exists, unsigned mode = 0775);
// When the directory is missing, creates it and its parents like "mkdir -p"
// (mode 0777, umask applies). Done in-process: the path never passes through
// a shell.
void u_mkdir_shell(const u_string& path);

struct stat;

namespace zolt {

// What a whole-file read takes at most, where its caller gives no other cap.
constexpr size_t kWholeFileCap = 1024 * 1024;

enum class read_result {
  ok,
  missing,      // does not open for reading (errno tells why)
  not_regular,  // a directory, FIFO, device or socket: nothing was read
  too_large,    // more than the cap: `out` holds the first `cap` bytes
  failed,       // a read failed (errno tells why)
};
// Reads the file at `path` into `out`, when it is a regular file, up to `cap`
// bytes. Opened non-blocking and looked at with fstat before any read, so it
// never waits on a FIFO or device; /proc and /sys texts are regular files.
// `st`, when given, receives the fstat of what opened.
read_result read_regular_file(const char* path, size_t cap, std::string* out,
                              struct stat* st = nullptr);

// True for the error codes that end a read loop, of a socket or of a pipe.
bool read_error_gives_up(int code);

// A file someone else writes, read without trusting it: a link is not
// followed, nothing but a regular file is read (a FIFO or a device never makes
// the reader wait), and a file of more than `cap` bytes is refused.
enum class guarded_read { ok, absent, refused };
// ok with the text and the file's owner; absent; or refused with why in
// `fault` ("a symbolic link", "not a regular file", "larger than N bytes", or
// the error's text).
guarded_read read_guarded_file(const char* path, size_t cap, std::string* text,
                               unsigned* owner_uid, std::string* fault);

// The one writer of whole files, for u_file_write and every file the daemon
// replaces: writes `content` to `temporary` and renames it over `path`. The
// daemon runs as root and some of its files sit in folders others can write
// (/run/lock), so the temporary is made fresh: whatever is at its name (a
// leftover, a planted link) is removed, never followed, and the name is taken
// with O_CREAT|O_EXCL|O_NOFOLLOW, permission `mode` before the umask. The
// rename replaces whatever name is at `path` (a link there is replaced, not
// followed). 0, or the errno of the failure: the target untouched and the
// temporary removed.
int replace_file(const char* path, const char* temporary, std::string_view content,
                 unsigned mode);
// The same in the folder `dir` (a descriptor; AT_FDCWD for the working
// folder), `name` and `temporary` relative to it.
int replace_file_at(int dir, const char* name, const char* temporary, std::string_view content,
                    unsigned mode);
// For the daemon's views (the history file, the node exporter's file): a view
// is current or absent. replace_file_at, and when it fails the old file is
// removed (that needs no space); a write that found no space is then tried
// once more, in the space the old file left. 0 when the view is current, or
// the errno of the failure (the view is then absent).
int replace_or_remove_at(int dir, const char* name, const char* temporary,
                         std::string_view content, unsigned mode);

// Twelve letters and digits from the kernel's random source.
std::string unpredictable_suffix();
// For a file in a folder other users can write (/run/lock): the temporary is
// path + ".tmp." + an unpredictable suffix, taken with O_CREAT|O_EXCL|
// O_NOFOLLOW, so no one can plant anything at its name beforehand; then the
// rename. 0, or the errno of the failure (no temporary left).
int replace_file_shared(const char* path, std::string_view content, unsigned mode);

// Opens the folder at `path` (made 0755 first with `create`) with
// O_DIRECTORY|O_NOFOLLOW for the *at() calls, when it is the daemon's own:
// a folder of this user (root), not a link, that no group or other user can
// write. 0, or ENOTDIR (not a folder, or a link), EPERM (another's, or
// writable by others), or the open's error.
int open_root_only_dir(const char* path, bool create, unique_fd* out);

// Removes the file at `path` with unlinkat in its folder, opened first with
// open_root_only_dir: nothing is removed through a link at the folder's name,
// nor in a folder another user could have swapped the file in. 0, or the
// errno (that of open_root_only_dir for a folder refused).
int remove_in_own_folder(const char* path);
}  // namespace zolt
