#!/usr/bin/env bash
# Formats every C++ source and header under src/ with the tree's .clang-format.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; list the files that would change, exit 1 if any
# CLANG_FORMAT names the program to use (default: clang-format).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  -h|--help)
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
    exit 0 ;;
  *)
    echo "format: unknown argument '$1' (use --check or nothing)" >&2
    exit 2 ;;
esac

tool="${CLANG_FORMAT:-clang-format}"
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "format: $tool not found (scripts/setup.sh installs it)" >&2
  exit 2
fi

# Tracked and new (not ignored) files alike, so a check before a commit sees them.
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.hpp' 'src/*.h' 'src/*.cc' 'src/*.hh' | sort -zu)
existing=()
for f in "${files[@]}"; do
  [ -f "$f" ] && existing+=("$f")
done
if [ ${#existing[@]} -eq 0 ]; then
  echo "format: no C++ files found under src/"
  exit 0
fi

if [ "$check" -eq 0 ]; then
  printf '%s\0' "${existing[@]}" | xargs -0 -n 50 "$tool" -i --style=file
  echo "format: ${#existing[@]} files formatted"
  exit 0
fi

unformatted=0
for f in "${existing[@]}"; do
  if ! "$tool" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "$f"
    unformatted=$((unformatted + 1))
  fi
done
if [ "$unformatted" -ne 0 ]; then
  echo "format: $unformatted of ${#existing[@]} files need formatting (run scripts/format.sh)" >&2
  exit 1
fi
echo "format: all ${#existing[@]} files are formatted"
