# Sourced by format.sh and check-format.sh (not run on its own): the one list
# of folders whose C++ the formatter owns, and the clang-format that lays it
# out. The version is pinned because another release lays the same code out
# differently, and the check must agree with what `make format` wrote.
format_dirs=(protocol server bench fuzz tests)
clang_format=${CLANG_FORMAT:-clang-format-14}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
style="file:$root/.clang-format"

require_clang_format() {
  if ! command -v "$clang_format" >/dev/null 2>&1; then
    echo "$clang_format not found: run \`make deps\` (scripts/install-deps.sh)" >&2
    exit 2
  fi
  if [ ! -f "$root/.clang-format" ]; then
    echo "$root/.clang-format is missing" >&2
    exit 2
  fi
}

# Every C++ source and header under the folders, NUL-separated, relative to
# the repository root.
cpp_files() {
  (cd "$root" && find "${format_dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
}
