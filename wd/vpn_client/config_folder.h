// The folder of the VPN client's configuration files ("/var/zolt/.data/vpn/"):
// each file holds a connection's private keys. The daemon runs as root, so
// the folder is opened once without following a link, held to its rule
// (root's, 0700) and every file in it is reached through that descriptor
// with the *at() calls: a link planted at the folder's name, or a folder
// another user made there, is refused, and nothing is written, read or
// deleted through it.
#pragma once

#include <string>
#include <string_view>

#include "utils/unique_fd.h"

namespace zolt {

// Opens `dir` as the client's folder: with `create`, made 0700 (with its
// parents) when missing; a folder of the daemon's user that someone widened
// is narrowed to 0700 again. 0, or why it is refused: ENOTDIR (a link, or
// not a folder), EPERM (another user's), or the open's error (ENOENT when
// it is missing and not to be made).
int open_vpn_folder(const std::string& dir, bool create, unique_fd* out);

// Removes every "cfg-*" of the folder: the configurations a client of an
// earlier run left behind when it was killed while connected (private keys
// with no connection to serve).
void remove_stale_configs(int folder);

// Writes `text` as the folder's file `name`, mode 0600 from the start (the
// keys are never readable by others, not even between creating and
// narrowing), under a temporary name renamed into place. 0, or the errno.
int write_config_file(int folder, const std::string& name, std::string_view text);

// Removes the folder's file `name`.
void remove_config_file(int folder, const std::string& name);

}  // namespace zolt
