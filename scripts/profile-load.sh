#!/usr/bin/env bash
# Where the server's time goes under load: one run of the load client at one
# player count, with the server sampled by perf (software CPU clock, 999 Hz,
# every thread, kernel included) for its whole life. The joins are sampled
# too: their handshakes are a few hundredths of a run at 64 players (about
# 0.3 ms each, 20 ms in all), but each join's events reach every player
# already in, so from about 128 players the formatting of those event lines
# (on the log thread) shows up beside the relaying. Prints the shared
# objects and the symbols by their own share of the samples; the raw data
# stays in <output dir>/perf.data for `perf report`. The sendmmsg floor runs
# after the load run as in run-load-bench.sh, outside the profile. perf comes
# from the Debian package linux-perf, which the build does not need: when perf
# is missing this script installs it (through install-deps.sh, as root or with
# sudo).
#   profile-load.sh <release build dir> <players> [seconds] [output dir]
set -euo pipefail
build_dir=$(realpath "$1")
players=$2
seconds=${3:-10}
out=${4:-$build_dir/profile-$players}
server="$build_dir/server/vyr-server"
client="$build_dir/bench/vyr-load.test"
floor="$build_dir/bench/vyr-sendmmsg-floor"
command -v perf >/dev/null || bash "$(dirname "$0")/install-deps.sh" linux-perf
command -v perf >/dev/null || { echo "perf not found after installing linux-perf" >&2; exit 1; }
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }
bash "$(dirname "$0")/build-load-client.sh" "$build_dir"
mkdir -p "$out"
echo "== profile: $players players, ${seconds}s (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
floor_args=()
[ -x "$floor" ] && floor_args=(-load-floor "$floor")
"$client" -vyr-server "$server" -load-players "$players" -load-seconds "$seconds" "${floor_args[@]}" > "$out/load.txt" 2>&1 &
client_pid=$!
# The client starts its own server; follow the first one it starts.
server_pid=
for _ in $(seq 1 200); do
  server_pid=$(pgrep -P "$client_pid" -x vyr-server | head -n1 || true)
  [ -n "$server_pid" ] && break
  sleep 0.05
done
[ -n "$server_pid" ] || { echo "the load client started no server" >&2; wait "$client_pid"; exit 1; }
perf record -q -F 999 -e cpu-clock -p "$server_pid" -o "$out/perf.data" 2>/dev/null &
perf_pid=$!
wait "$client_pid" || true
wait "$perf_pid" || true
cat "$out/load.txt"
echo "-- shared objects"
perf report -i "$out/perf.data" --stdio --sort dso 2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 12
echo "-- symbols"
perf report -i "$out/perf.data" --stdio --sort dso,sym 2>/dev/null | grep -v '^#' | grep -v '^$' | head -n 40
