// Whole-file helpers: existence and size tests, read, crash-safe replace,
// removal, directory tests and creation. None of them logs.
#pragma once

#include <cstdint>

#include "utils/string.h"

// True when the path opens for reading (a directory counts too).
bool u_file_exists(const char* path);
bool u_file_exists(const u_string& path);
// Size in bytes, or -1 when the path does not open for reading.
int64_t u_file_size(const char* path);
int64_t u_file_size(const u_string& path);
// The content, read in 8192-byte chunks; a NUL byte ends its chunk's text.
// Empty when the file does not open.
u_string u_file_read(const u_string& path);
// Writes path + ".tmp.writing" and renames it over the path. 0, or 5 when
// the temporary cannot be created or written (the target is then untouched
// and errno tells why). `mode` is the temporary's permission (before the
// umask, and never wider than `mode` even when a stale temporary is reused):
// files holding secrets pass 0600. A failed rename is not reported.
int u_file_write(const u_string& path, const u_string& content, unsigned mode = 0666);
// Removes a file, or an empty directory.
void u_file_remove(const u_string& path);
// True when the path opens as a directory.
bool u_dir_exists(const char* path);
bool u_dir_exists(const u_string& path);
// Creates each missing directory of the path with mode 0775 (umask applies);
// failures are ignored, doubled separators are harmless. Always 0. With
// `skip_if_exists`, an existing directory is left alone at once.
int u_mkdir_chain(const u_string& path, bool skip_if_exists);
// When the directory is missing, creates it and its parents like "mkdir -p"
// (mode 0777, umask applies). Done in-process: the path never passes through
// a shell.
void u_mkdir_shell(const u_string& path);

namespace zolt {
// True for the error codes that end a read loop, of a socket or of a pipe.
bool read_error_gives_up(int code);
}  // namespace zolt
