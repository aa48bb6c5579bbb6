// The telephony server's message log, emptied before each start of the server.
#pragma once

namespace zolt {

// "/var/zolt/log/asterisk/messages"; tests point it into a folder of their
// own before any keeper runs.
extern const char* asterisk_message_log;

// Removes the file at `path` and creates it again, empty, 0644 (before the
// umask). Done here rather than by "rm" and "touch" in two shells: the folder
// is the telephony server's, and a link put at the name between the two had
// root create a file wherever it pointed. Nothing at the name is followed: a
// symbolic or hard link is removed like a file, and the new file is made with
// O_CREAT|O_EXCL|O_NOFOLLOW, so an entry that appears at the name in between
// is left as it is and nothing is created. Both in the folder opened first
// under the rule of the daemon's own folders (utils/file.h's
// open_root_only_dir: not a link, root's, writable by no one else), with the
// *at() calls. 0, or the errno of the failure (ENOTDIR or EPERM for a folder
// refused; its caller ignores it, as it ignored the shells' results).
int reset_message_log(const char* path);

}  // namespace zolt
