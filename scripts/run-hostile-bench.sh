#!/usr/bin/env bash
# Hostile-client benchmark: the Go test client attacks the release server on
# loopback while honest players send snapshots in one cell, one scenario per
# server, and prints what the honest players got, the server's memory and
# the log lines it wrote. First the transport attacks beside 8 honest
# players (a player that never reads, one whose socket is never read, a
# slow reader, a datagram flood, a stream flood, a handshake flood; about
# five minutes), then the griefers beside 16 (made-up containers, weather of
# made-up interiors, cells named by a client, created actors, forged moved
# references, seat claims, remembered container answers, door toggles at 20
# and 1,000 a second, then the soundness griefers: a late retry, made-up
# cell names, another cell's actor, 20 keys on one address, rosters and
# quests, one cell's records filled from one address, then those that check
# what honest players were told is kept: a made-up cell under a real name,
# keys naming a lone player's cell, a creation switched off and on, an actor
# flood and a kill after an answer, record numbers across a restart, an
# actor walking between cells, replays, failing writes, a builder beside a
# griefer, long plug-in names; then those that check what a few addresses
# could wear down or a name could take: a lone player's cell name, a
# carried object under a real cell's id, an actor that left its roster, a
# walk whose messages cross, a creation retried after a kill, the created
# actor table from 16 keys on 4 networks, loaders filling a workshop,
# answers left unread, log volume from 4 and 32 keys, shares per network,
# a co-user behind one address, the actor rosters and the world-mutation
# records filled from 16 keys on 4 networks, then co-users of an honest
# player's /24 holding its network's unread answers, filling its network's
# created actors (the honest player on another address of the /24, then on
# theirs) and filling what they can of its workshop's records; 15 s each,
# those two up to 90 s and 140 s and the co-users' up to 60 s, about 23
# minutes), which also
# print the save file's size, the saves written, the log bytes, how the
# griefer's messages were answered and whether the honest outcome held.
#   run-hostile-bench.sh <release build dir> [scenarios, default all]
# `griefers` runs only the griefer scenarios; GRIEFER_SECONDS sets their
# length.
set -euo pipefail
build_dir=$(realpath "$1")
scenarios=${2:-${HOSTILE_SCENARIOS:-all}}
griefer_seconds=${GRIEFER_SECONDS:-15}
server="$build_dir/server/vyr-server"
if ! command -v go >/dev/null; then
  echo "go not found: hostile-client benchmark skipped"
  exit 0
fi
[ -x "$server" ] || { echo "no server at $server" >&2; exit 1; }
bash "$(dirname "$0")/build-load-client.sh" "$build_dir"
echo "== hostile clients beside 8 honest players, griefers beside 16, all at 20 Hz in one cell (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
"$build_dir/bench/vyr-load.test" -vyr-server "$server" -hostile "$scenarios" -griefer-seconds "$griefer_seconds"
