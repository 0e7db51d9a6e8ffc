#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a copy of its seed corpus, as
# many at once as there are cores (each target is one process on one core).
# Fails on any crash, leak, sanitizer report or excessive allocation.
#   run-fuzz.sh <dir of fuzz_* executables> [seconds per target] [parallel jobs]
set -euo pipefail
bin_dir=$1
seconds=${2:-20}
jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What a target writes for itself goes under the run's own folder too, so
# that a target that crashes before its clean-up leaves nothing behind.
mkdir -p "$work/tmp"

fuzz_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$corpus/"
  fi
  if TMPDIR="$work/tmp" "$target" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=64 \
       -max_len=4096 -print_final_stats=0 -artifact_prefix="$work/$name-" >"$work/$name.log" 2>&1; then
    touch "$work/$name.passed"
  fi
}

targets=()
for target in "$bin_dir"/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ -e "$work/$name.passed" ]; then
    echo "passed: $name"
  else
    echo "FAILED: $name"
    tail -n 60 "$work/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
