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
# make it read. Every process's cmdline is read; its comm (the task name, at
# most 15 bytes) only when the searched text could fit in it: so "long" (a
# 24-byte name) and "text" (a 35-byte argument text, 31 once normalised) need
# one file per process, "short" (a 14-byte name) two. The directory listing
# (getdents64) is counted apart: its calls grow with the listing's bytes.
# "status" is one whole status view (every program the daemon keeps, in one
# pass; the names that fit a task name make it read comm too, so its minimum
# is that of "short"), "status_each" the same programs looked up one by one.
echo
echo "== system calls of one look-up per examined process (strace), beside the rules' minimum"
printf '%-11s %-6s %8s %8s %8s %8s %9s %8s %8s %6s\n' kind table entries openat read close per-proc minimum ratio getdents
for size in "${sizes[@]}"; do
  for kind in long short text status status_each; do
    out=$trace/$kind.$size
    entries=$(strace -o "$out" -e trace=openat,read,close,getdents64,write "$bench" --scan-count "$kind" "$size" |
      sed -n 's/^result 0, \([0-9]*\) process entries$/\1/p')
    [[ -n $entries ]] || { echo "scan-count $kind $size failed"; exit 1; }
    case $kind in short | status*) files=2 ;; *) files=1 ;; esac
    awk -v kind="$kind" -v size="$size" -v entries="$entries" -v files="$files" '
      /write\(-1, "scan-begin"/ { on = 1; next }
      /write\(-1, "scan-end"/ { on = 0 }
      on { split($0, a, "("); n[a[1]]++ }
      END {
        per = (n["openat"] + n["read"] + n["close"]) / entries; min = 3 * files
        printf "%-11s %-6s %8d %8.2f %8.2f %8.2f %9.2f %8d %8.2f %6d\n", kind, size, entries,
          n["openat"] / entries, n["read"] / entries, n["close"] / entries, per, min, per / min, n["getdents64"]
      }' "$out"
  done
done
# A keeper's look-up of the program it found on its last pass: the process
# found then is checked first, by the same rule; its command line decides, so
# one open, one read and one close, whatever the table holds.
echo
echo "== system calls of one look-up of a running program found on the last pass (strace)"
printf '%-7s %-6s %8s %8s %8s %8s %8s %8s %6s\n' kind table entries openat read close calls minimum getdents
for size in "${sizes[@]}"; do
  out=$trace/hit.$size
  entries=$(strace -o "$out" -e trace=openat,read,close,getdents64,write "$bench" --scan-count hit "$size" |
    sed -n 's/^result 0, \([0-9]*\) process entries$/\1/p')
  [[ -n $entries ]] || { echo "scan-count hit $size failed"; exit 1; }
  awk -v size="$size" -v entries="$entries" '
    /write\(-1, "scan-begin"/ { on = 1; next }
    /write\(-1, "scan-end"/ { on = 0 }
    on { split($0, a, "("); n[a[1]]++ }
    END {
      printf "%-7s %-6s %8d %8d %8d %8d %8d %8d %6d\n", "hit", size, entries, n["openat"], n["read"],
        n["close"], n["openat"] + n["read"] + n["close"], 3, n["getdents64"]
    }' "$out"
done
rm -rf "$trace"
