#!/usr/bin/env bash
# Load benchmark of the game road: builds the Go test client offline (from the
# Debian Go packages) and runs it in load mode against the release server on
# loopback. Every run is bounded in time and starts and stops its own server.
#   run-load-bench.sh <release build dir> [player counts] [seconds per run]
set -euo pipefail
build_dir=$(realpath "$1")
players=${2:-${LOAD_PLAYERS:-64,96,128,160,192,256}}
seconds=${3:-${LOAD_SECONDS:-10}}
server="$build_dir/server/vyr-server"
client="$build_dir/bench/vyr-load.test"
if ! command -v go >/dev/null; then
  echo "go not found: load benchmark skipped"
  exit 0
fi
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }
src=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
mkdir -p "$build_dir/bench"
(cd "$src" && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off CGO_ENABLED=0 \
  GOCACHE="$build_dir/bench/gocache" go test -c -o "$client" .)
echo "== load: 20 Hz player snapshots, all players in one exterior cell, ${seconds}s per run"
"$client" -vyr-server "$server" -load-players "$players" -load-seconds "$seconds"
actors=${LOAD_ACTORS:-16}
actor_players=${LOAD_ACTOR_PLAYERS:-64}
echo "== load: ${actor_players} players and ${actors} actors moved by the cell's simulator, all at 20 Hz, ${seconds}s"
"$client" -vyr-server "$server" -load-players "$actor_players" -load-actors "$actors" -load-seconds "$seconds"
