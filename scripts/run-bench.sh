#!/usr/bin/env bash
# Runs every benchmark executable in the given directory.
set -euo pipefail
bin_dir=$1
for b in "$bin_dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
