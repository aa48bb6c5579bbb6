// The boot script's lock file. It lives in /run/lock, a folder every user of
// the machine can write, so what is found there is not taken on trust.
#pragma once

#include <string>

#include "utils/string.h"

namespace zolt {

enum class boot_lock {
  absent,   // nothing at the path: the script is due
  done,     // the daemon's own lock: a regular file of root with one link
  foreign,  // something else (a link, a directory, another user's file)
};
// What is at the lock's path, looked at without following a link; for
// `foreign`, why in `fault` ("um link simbolico", "nao e um arquivo regular",
// "de outro dono (uid 1000)", "com 2 links", or the error's text).
boot_lock look_at_boot_lock(const char* path, std::string* fault);
// Writes the lock text at the path through the one writer of whole files,
// in place of whatever is there: the rename replaces a file or link, and an
// empty directory is removed first (one that holds anything stays, and the
// write fails). 0, or the errno of the failure.
int write_boot_lock(const char* path, const u_string& text);

}  // namespace zolt
