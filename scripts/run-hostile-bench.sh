#!/usr/bin/env bash
# Hostile-client benchmark: the Go test client attacks the release server on
# loopback while honest players send snapshots in one cell, one scenario per
# server (a player that never reads, one whose socket is never read, a slow
# reader, a datagram flood, a stream flood, a handshake flood), and prints
# what the honest players got, the server's memory and the log lines it
# wrote. Takes about five minutes.
#   run-hostile-bench.sh <release build dir> [scenarios, default all]
set -euo pipefail
build_dir=$(realpath "$1")
scenarios=${2:-${HOSTILE_SCENARIOS:-all}}
server="$build_dir/server/vyr-server"
if ! command -v go >/dev/null; then
  echo "go not found: hostile-client benchmark skipped"
  exit 0
fi
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }
bash "$(dirname "$0")/build-load-client.sh" "$build_dir"
echo "== hostile clients beside 8 honest players at 20 Hz in one cell (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$build_dir/bench/vyr-load.test" -vyr-server "$server" -hostile "$scenarios"
