#!/bin/sh
# The tree against .clang-format: lists the files that differ and fails. Skipped (77) outside a git
# checkout, where the tracked files cannot be told from build output.
set -eu
src=$1
fmt=$2
cd "$src"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "format: not a git checkout, skipped"; exit 77; }
bad=$(git ls-files '*.cpp' '*.h' | while read -r f; do
  "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"
done)
if [ -n "$bad" ]; then
  echo "these files differ from .clang-format (make format applies it):"
  echo "$bad"
  exit 1
fi
echo "format: every file as .clang-format has it"
