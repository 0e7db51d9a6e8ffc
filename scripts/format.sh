#!/usr/bin/env bash
# Formats every C++ file of the tree in place with .clang-format.
#   format.sh [parallel jobs]
set -euo pipefail
source "$(dirname "$0")/format-files.sh"
jobs=${1:-$(nproc)}
require_clang_format
cd "$root"
cpp_files | xargs -0 -r -P "$jobs" -n 16 "$clang_format" -i --style="$style"
