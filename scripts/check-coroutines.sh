#!/usr/bin/env bash
# Refuses the coroutine forms Debian 12's g++ (12.2) compiles wrongly,
# anywhere in the C++ of the tree:
#   - a `co_await` inside an if/while/switch/for condition: in a coroutine
#     whose body declares no variable it crashes or spins for ever;
#   - an aggregate temporary in a statement that contains a `co_await`,
#     braced (`Speaker{player, cid}`, a `{}` argument) or built with
#     parentheses (`Change(std::move(v), {}, 1)`): it is destroyed twice, the
#     second time after the coroutine resumes.
# Await into a named local and then test it; build the value as a named local
# and then await; `co_return co_await f(x);` is fine. docs/architecture.md
# ("Coroutines") says more, server/tools/coroutine_rules.hpp how it is found.
#   check-coroutines.sh [FILE or FOLDER...]   (default: server protocol bench fuzz)
# Builds the checker (one file and its rules, standard library only) into
# build/tools when its sources changed, then runs it; exits 1 on a finding.
set -euo pipefail
paths=()
for path in "$@"; do paths+=("$(realpath "$path")"); done
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ ${#paths[@]} -gt 0 ] || paths=(server protocol bench fuzz)
checker=build/tools/vyr-coroutine-check
sources=(server/tools/coroutine_check.cpp server/tools/coroutine_rules.cpp server/tools/coroutine_rules.hpp)
if [ ! -x "$checker" ] || [ -n "$(find "${sources[@]}" -newer "$checker")" ]; then
  mkdir -p build/tools
  g++ -std=c++23 -O1 -Wall -Wextra -I server -o "$checker" server/tools/coroutine_check.cpp \
    server/tools/coroutine_rules.cpp
fi
exec "$checker" "${paths[@]}"
