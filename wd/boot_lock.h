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
// Writes the lock text at the path in place of whatever is there, through a
// temporary of an unpredictable name (nothing another user plants can be in
// its way): the rename replaces a file or link, and an empty directory is
// removed first (one that holds anything stays, and the write fails). 0, or
// the errno of the failure.
int write_boot_lock(const char* path, const u_string& text);

// Whether the boot script already ran in this boot is kept where only root
// writes: the mark, an empty regular file of root's in the daemon's own
// folder (`dir`, held to the rule of utils/file.h's open_root_only_dir),
// named after the lock and the kernel's boot id ("zoltinit.<boot id>"). It
// takes no space, so a full /run does not keep it from being made, and a mark
// of an earlier boot (a /run that outlived a reboot) does not count.
std::string boot_mark_name(const char* lock, const std::string& boot_id);
bool boot_mark_present(const char* dir, const char* lock, const std::string& boot_id);
// Makes the mark (the folder made 0755 when missing). 0, or the errno.
int write_boot_mark(const char* dir, const char* lock, const std::string& boot_id);

}  // namespace zolt
