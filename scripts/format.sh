#!/usr/bin/env bash
# Formats the C++ sources the change touches (or the given files) with clang-format. Only C++
# files: clang-format would reflow CMakeLists.txt and other text as if it were C++.
# Usage: scripts/format.sh [file ...]   (default: C++ files changed against HEAD, and new ones)
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# == 0)); then
  mapfile -t files < <({ git diff --name-only HEAD; git ls-files --others --exclude-standard; } |
    sort -u)
else
  files=("$@")
fi
cxx=()
for f in "${files[@]}"; do
  case "$f" in
    *.cc | *.h) [[ -f "$f" ]] && cxx+=("$f") ;;
  esac
done
if ((${#cxx[@]} > 0)); then clang-format -i "${cxx[@]}"; fi
