#!/usr/bin/env bash
# Runs inside the sandbox for bench/scan/run.sh:  inside.sh BUILD-DIR [SIZES...]
set -euo pipefail
build=$1
shift
sizes=("$@")
((${#sizes[@]})) || sizes=(100 1000 5000)
bench=$build/bench/scan_bench
trace=$(mktemp -d /tmp/scan-trace.XXXXXX)

echo "== cost per examined process as the table grows (scan_bench)"
"$bench" --benchmark_min_time="${MIN_TIME:-0.5}" 2>&1 | sed -n '/^table/,$p'
echo "(floor: a plain listing that opens, reads and closes cmdline and comm of every"
echo " process; where it grows too, the growth is the kernel's cost per /proc file)"

# System calls of one look-up that matches nothing, per process entry, beside
# what its rules need: one open, one read and one close for each file they
# make it read. Every process's task name (comm) is read; its command line
# only where the task name could be the program's (it holds the name, or it
# is 15 bytes long and may have been cut), and then on the bounded helper. So
# "long" (a 24-byte name), "short" (a 14-byte name) and "text" (an argument
# text with the program's name, as the daemon's callers give it) need one
# file per process. The directory listing (getdents64) is counted apart: its
# calls grow with the listing's bytes. "status" is one whole status view
# (every program the daemon keeps, in one pass), "status_each" the same
# programs looked up one by one.
echo
echo "== system calls of one look-up per examined process (strace), beside the rules' minimum"
printf '%-11s %-6s %8s %8s %8s %8s %9s %8s %8s %6s\n' kind table entries openat read close per-proc minimum ratio getdents
for size in "${sizes[@]}"; do
  for kind in long short text status status_each; do
    out=$trace/$kind.$size
    entries=$(strace -f -o "$out" -e trace=openat,read,close,getdents64,write "$bench" --scan-count "$kind" "$size" |
      sed -n 's/^result 0, \([0-9]*\) process entries$/\1/p')
    [[ -n $entries ]] || { echo "scan-count $kind $size failed"; exit 1; }
    files=1
    awk -v kind="$kind" -v size="$size" -v entries="$entries" -v files="$files" '
      /write\(-1, "scan-begin"/ { on = 1; next }
      /write\(-1, "scan-end"/ { on = 0 }
      on { sub(/^[0-9]+ +/, ""); split($0, a, "("); n[a[1]]++ }
      END {
        per = (n["openat"] + n["read"] + n["close"]) / entries; min = 3 * files
        printf "%-11s %-6s %8d %8.2f %8.2f %8.2f %9.2f %8d %8.2f %6d\n", kind, size, entries,
          n["openat"] / entries, n["read"] / entries, n["close"] / entries, per, min, per / min, n["getdents64"]
      }' "$out"
  done
done
# A keeper's look-up of the program it found on its last pass: the process
# found then is checked first, by the same rule: its task name, its state
# (stat), its users (status) and, since the 18-byte name is cut in the task
# name, its command line (on the helper thread: strace -f), so four opens,
# reads and closes, whatever the table holds.
echo
echo "== system calls of one look-up of a running program found on the last pass (strace)"
printf '%-7s %-6s %8s %8s %8s %8s %8s %8s %6s\n' kind table entries openat read close calls minimum getdents
for size in "${sizes[@]}"; do
  out=$trace/hit.$size
  entries=$(strace -f -o "$out" -e trace=openat,read,close,getdents64,write "$bench" --scan-count hit "$size" |
    sed -n 's/^result 0, \([0-9]*\) process entries$/\1/p')
  [[ -n $entries ]] || { echo "scan-count hit $size failed"; exit 1; }
  awk -v size="$size" -v entries="$entries" '
    /write\(-1, "scan-begin"/ { on = 1; next }
    /write\(-1, "scan-end"/ { on = 0 }
    on { sub(/^[0-9]+ +/, ""); split($0, a, "("); n[a[1]]++ }
    END {
      printf "%-7s %-6s %8d %8d %8d %8d %8d %8d %6d\n", "hit", size, entries, n["openat"], n["read"],
        n["close"], n["openat"] + n["read"] + n["close"], 12, n["getdents64"]
    }' "$out"
done
rm -rf "$trace"
