#!/usr/bin/env bash
# Load benchmark of the game road: builds the Go test client offline (from the
# Debian Go packages) and runs it in load mode against the release server on
# loopback. Every run is bounded in time and starts and stops its own server.
# Each run is followed by the sendmmsg floor at the packet rate the server
# reached (bench/sendmmsg_floor.cpp, built with the benchmarks).
# LOAD_TRANSPORT_THREADS sets the server's [network] transport_threads (1 by
# default; 0 lets the server choose from the cores). LOAD_CELLS splits the
# players of the first runs over that many exterior cells (1 by default); the
# actor run keeps its players in one cell.
#   run-load-bench.sh <release build dir> [player counts] [seconds per run]
set -euo pipefail
build_dir=$(realpath "$1")
players=${2:-${LOAD_PLAYERS:-16,64,128,256,384}}
seconds=${3:-${LOAD_SECONDS:-10}}
server="$build_dir/server/vyr-server"
client="$build_dir/bench/vyr-load.test"
floor="$build_dir/bench/vyr-sendmmsg-floor"
if ! command -v go >/dev/null; then
  echo "go not found: load benchmark skipped"
  exit 0
fi
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }
bash "$(dirname "$0")/build-load-client.sh" "$build_dir"
if [ -n "${LOAD_SERVER_CPUS:-}" ]; then
  # The client starts the server it is given; a wrapper that execs it under
  # taskset keeps the process (and the client's view of its pid) the same.
  pinned="$build_dir/bench/vyr-server-pinned"
  printf '#!/bin/sh\nexec taskset -c %s %q "$@"\n' "$LOAD_SERVER_CPUS" "$server" > "$pinned"
  chmod +x "$pinned"
  server=$pinned
  echo "== the server pinned to CPUs $LOAD_SERVER_CPUS"
fi
floor_args=()
if [ -x "$floor" ]; then
  floor_args=(-load-floor "$floor")
else
  echo "no sendmmsg floor at $floor: runs without it"
fi
threads=${LOAD_TRANSPORT_THREADS:-1}
cells=${LOAD_CELLS:-1}
if [ "$cells" = 1 ]; then where="all players in one exterior cell"; else where="the players split over $cells exterior cells"; fi
echo "== load: 20 Hz player snapshots, $where, ${seconds}s per run (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$client" -vyr-server "$server" -load-players "$players" -load-seconds "$seconds" -load-transport-threads "$threads" -load-cells "$cells" "${floor_args[@]}"
actors=${LOAD_ACTORS:-16}
actor_players=${LOAD_ACTOR_PLAYERS:-64}
echo "== load: ${actor_players} players and ${actors} actors moved by the cell's simulator, all at 20 Hz, ${seconds}s"
"$client" -vyr-server "$server" -load-players "$actor_players" -load-actors "$actors" -load-seconds "$seconds" -load-transport-threads "$threads"
