#!/usr/bin/env bash
# Fails when any C++ file of the tree is not laid out as .clang-format says:
# prints the files, the start of what formatting would change, and exits 1.
#   check-format.sh [parallel jobs]
set -euo pipefail
source "$(dirname "$0")/format-files.sh"
jobs=${1:-$(nproc)}
require_clang_format
cd "$root"

# --dry-run -Werror exits non-zero for a file that formatting would change
# (and for one clang-format cannot read), without writing anything.
offenders=$(cpp_files | xargs -0 -r -P "$jobs" -n 16 sh -c '
  cf=$1 style=$2; shift 2
  for f; do "$cf" --dry-run -Werror --style="$style" "$f" >/dev/null 2>&1 || printf "%s\n" "$f"; done
' check "$clang_format" "$style" | sort)

if [ -z "$offenders" ]; then
  exit 0
fi

count=$(printf '%s\n' "$offenders" | wc -l)
echo "check-format: $count file(s) not formatted as .clang-format says ($clang_format):" >&2
sed 's/^/  /' <<<"$offenders" >&2
echo "first differences (+ is the formatted layout):" >&2
head -n 3 <<<"$offenders" | while IFS= read -r f; do
  "$clang_format" --style="$style" "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - | head -n 20 >&2 || true
done
echo "run \`make format\` (scripts/format.sh) and commit the result" >&2
exit 1
