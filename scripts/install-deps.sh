#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the server,
# make among them: on a minimal Debian 12, which has no make, this script is
# the first command (`bash scripts/install-deps.sh`, as root or with sudo).
# Only missing packages are installed; `apt-get update` runs only when needed.
# Packages come without their recommends, so whatever the server needs at run
# time is listed here even when a library only recommends it.
# Given package names (`install-deps.sh linux-perf`), it installs those alone,
# the same way: scripts that need a tool the build does not use call it so.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config make git lld
  clang-14 libclang-rt-14-dev clang-format-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libasio-dev libtomlplusplus-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev
  libsodium-dev libargon2-dev libcurl4-gnutls-dev libicu-dev
  # run time: the CA certificates (/etc/ssl/certs) libcurl verifies the
  # service backend against
  # (libcurl only recommends the package; without it every HTTPS call fails)
  ca-certificates
  # end-to-end test client
  golang-go golang-github-lucas-clemente-quic-go-dev
)
if [ $# -gt 0 ]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
