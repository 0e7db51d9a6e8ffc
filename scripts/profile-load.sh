#!/usr/bin/env bash
# Where the server's time goes under load: one run of the load client at one
# player count, with the server sampled by perf (software CPU clock, 999 Hz,
# every thread, kernel included) for its whole life. The joins are counted
# too, but they are a few hundredths of the run: a handshake costs about
# 0.3 ms, 64 of them 20 ms against seconds of relaying. Prints the shared
# objects and the symbols by their own share of the samples; the raw data
# stays in <output dir>/perf.data for `perf report`.
#   profile-load.sh <release build dir> <players> [seconds] [output dir]
set -euo pipefail
build_dir=$(realpath "$1")
players=$2
seconds=${3:-10}
out=${4:-$build_dir/profile-$players}
server="$build_dir/server/vyr-server"
client="$build_dir/bench/vyr-load.test"
command -v perf >/dev/null || { echo "perf not found: no profile"; exit 0; }
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }
bash "$(dirname "$0")/build-load-client.sh" "$build_dir"
mkdir -p "$out"
echo "== profile: $players players, ${seconds}s (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$client" -vyr-server "$server" -load-players "$players" -load-seconds "$seconds" > "$out/load.txt" 2>&1 &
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
