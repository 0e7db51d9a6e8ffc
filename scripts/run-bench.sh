#!/usr/bin/env bash
# Runs every benchmark executable in the given directory, the soundness
# simulation over many seeds, then the load benchmark of the game road and
# the hostile-client benchmark.
set -euo pipefail
bin_dir=$1
for b in "$bin_dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
# The soundness simulation over many more seeds than the unit tests run
# (VYR_SIM_SEEDS, 5,000 by default).
echo "== soundness simulation"
"$bin_dir/vyr-soundness-sim" "${VYR_SIM_SEEDS:-5000}"
# The game road under load, against the release server beside the benchmarks.
bash "$(dirname "$0")/run-load-bench.sh" "$bin_dir/.."
# The same server against hostile clients.
bash "$(dirname "$0")/run-hostile-bench.sh" "$bin_dir/.."
