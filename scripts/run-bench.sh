#!/usr/bin/env bash
# Runs every benchmark executable in the given directory, then the load
# benchmark of the game road and the hostile-client benchmark.
set -euo pipefail
bin_dir=$1
for b in "$bin_dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
# The game road under load, against the release server beside the benchmarks.
bash "$(dirname "$0")/run-load-bench.sh" "$bin_dir/.."
# The same server against hostile clients.
bash "$(dirname "$0")/run-hostile-bench.sh" "$bin_dir/.."
