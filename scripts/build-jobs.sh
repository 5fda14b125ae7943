#!/usr/bin/env bash
# build-jobs.sh <MB per compiler process>
# Prints how many compiler processes the build may run at once: one per core this process may use, but no more than
# the memory free now holds at the given size each (at least one). A machine with many cores and little memory per
# core then builds, where one per core would have the kernel kill a compiler for memory.
set -euo pipefail
unit_mb=${1:?usage: build-jobs.sh <MB per compiler process>}
cores=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
if [ -z "$avail_kb" ]; then
  echo "$cores"
  exit 0
fi
jobs=$(( avail_kb / 1024 / unit_mb ))
[ "$jobs" -gt "$cores" ] && jobs=$cores
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
