#!/usr/bin/env bash
# Refuses the two coroutine forms Debian 12's g++ (12.2) compiles wrongly,
# anywhere in the C++ of the tree:
#   - a braced temporary (`Speaker{player, cid}`, a `{}` argument) in a
#     statement that contains a `co_await`: an aggregate built so is destroyed
#     twice, the second time after the coroutine resumes;
#   - `&&` or `||` in a statement that contains a `co_await`: a coroutine
#     parameter tested beside an awaited result reads garbage.
# Build the value as a named local and then await; await into a named local
# and then test it; `co_return co_await f(x);` is fine. docs/architecture.md
# ("Coroutines") says more, server/tools/coroutine_rules.hpp how it is found.
#   check-coroutines.sh
# Builds the checker (one file and its rules, standard library only) into
# build/tools when its sources changed, then runs it; exits 1 on a finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
checker=build/tools/vyr-coroutine-check
sources=(server/tools/coroutine_check.cpp server/tools/coroutine_rules.cpp server/tools/coroutine_rules.hpp)
if [ ! -x "$checker" ] || [ -n "$(find "${sources[@]}" -newer "$checker")" ]; then
  mkdir -p build/tools
  g++ -std=c++23 -O1 -Wall -Wextra -I server -o "$checker" server/tools/coroutine_check.cpp \
    server/tools/coroutine_rules.cpp
fi
exec "$checker" server protocol bench fuzz
