// The telephony server keeper (tkAsterisk) and the VPN server keeper
// (tkVpnServer): their thread bodies, one pass of each, and the facts the
// status view shares with them.
#pragma once

#include <string>

#include "wd/suite_files.h"

namespace zolt {

namespace proc {
class keeper;
}  // namespace proc

// One installation layout of the telephony server.
struct asterisk_layout {
  const char* executable;
  const char* command;  // handed to the shell as it is
};
extern const asterisk_layout kAsteriskLayouts[2];
// The first layout when its executable opens for reading, otherwise the second.
const asterisk_layout& choose_asterisk_layout();
// The layout whose executable `executable` is (the plan's choice);
// choose_asterisk_layout() for a path of neither.
const asterisk_layout& asterisk_layout_of(const std::string& executable);
// Missing: a record and 10 s; running (or a process table that cannot be
// read): a record and 5 s; otherwise the message log reset and a start, or,
// when the keeper's last start was less than the floor ago, the rest of the
// floor. Then 500 ms, whatever happened. `k` keeps kAsteriskName at the
// layout's executable, as the plan lists the telephony row.
void asterisk_pass(proc::keeper& k, const asterisk_layout& layout);

// No configuration: a record and 5 s; no server process: a record and a
// start, with no pause, or, when the last start was less than the floor ago,
// the rest of the floor; otherwise (running, or a process table that cannot
// be read) a record and 5 s. The keeper's file is the configuration whose
// presence is tested (tests point it elsewhere; the start command names
// kVpnServerConfig), its executable the OpenVPN the shell would start: the
// plan's entry of the VPN server's row (keeper_of, wd/keeper.h).
void vpn_server_pass(proc::keeper& k);

// Where the shell finds "openvpn" in PATH; "openvpn" itself when it is nowhere.
std::string openvpn_program();

}  // namespace zolt

namespace ZOLT {
// Thread bodies: name the thread, then passes for ever.
[[noreturn]] void tkAsterisk();
[[noreturn]] void tkVpnServer();
}  // namespace ZOLT
