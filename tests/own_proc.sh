#!/usr/bin/env bash
# own_proc.sh COMMAND [ARGS...]: runs COMMAND in a pid namespace of its own,
# with a /proc that shows only its processes (as root; as is otherwise).
# The unit tests look for the suite's program names in /proc: there they meet
# neither the host's processes nor a sandbox's running beside them, so they
# need no quiet machine.
set -euo pipefail
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  exec "$@"
fi
# a shell is the namespace's first process, so the tests' orphans are reaped
# and their signals act as anywhere else
exec unshare --pid --fork --kill-child --mount-proc -- bash -c '"$@"; exit $?' own-proc "$@"
