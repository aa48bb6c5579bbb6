// The control groups the look-ups trust: the daemon's own, read once from
// /proc/self/cgroup (its unified hierarchy's "0::" line), and the system's
// services (utils/proc/table.h, cgroup_trusted).
//
// Where the daemon has no group of its own to trust (the root of the
// hierarchy "0::/", where every process is, as with no cgroup2 at all; or a
// user's login session or user manager, where that user's processes are),
// no group is trusted and the look-ups keep the rule of the very file: a
// process of another user counts when it runs the program's file itself.
// The daemon does not make a group of its own: a group it made on a host
// whose groups the service manager owns would be moved or removed under it.
#pragma once

namespace zolt::proc {

struct cgroup_trust;

// The daemon's trust, or null where no group is trusted. Read at the first
// call and kept for good; safe from any thread.
const cgroup_trust* own_trust();

// At the daemon's start: one record where no group is trusted, naming the
// group it is in.
void record_trust_at_start();

}  // namespace zolt::proc
