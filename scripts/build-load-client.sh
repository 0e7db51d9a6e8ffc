#!/usr/bin/env bash
# Builds the Go test client offline (from the Debian Go packages) into
# <release build dir>/bench/vyr-load.test, for the load and hostile-client
# benchmarks. Prints nothing and fails when go is missing.
#   build-load-client.sh <release build dir>
set -euo pipefail
build_dir=$(realpath "$1")
command -v go >/dev/null || exit 1
src=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
mkdir -p "$build_dir/bench"
(cd "$src" && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off CGO_ENABLED=0 \
  GOCACHE="$build_dir/bench/gocache" go test -c -o "$build_dir/bench/vyr-load.test" .)
