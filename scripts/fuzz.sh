#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) in their own build folder
# and runs each for a fixed time from its seeds in the tree (the SEEDS of its qn_fuzz line).
# Inputs found on the way go to a scratch corpus in the build folder, never into the tree; a
# crash stops the script with the target's report and leaves the crashing input in
# build-fuzz/artifacts/. The test suite replays the same seeds in the g++ sanitizer build.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target ...]
# With QN_BUILD_ONLY=1 the targets are only built.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QN_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${1:-30}
shift || true

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQN_SANITIZE=address -DQN_FUZZ=ON -DQN_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C "$build" fuzz_targets
if [[ -n "${QN_BUILD_ONLY:-}" ]]; then exit 0; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
# Each line of fuzz-targets.txt: a target and its seed folders.
while read -r name seeds; do
  if (($# > 0)) && [[ ! " $* " =~ " $name " ]]; then continue; fi
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "== $name: ${seconds}s from $seeds"
  # shellcheck disable=SC2086 # the seed folders are separate words
  # -timeout: one input taking this long is a hang; -rss_limit_mb: a runaway allocation.
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 "$work" $seeds \
    </dev/null 2>"$build/$name.log" || {
    tail -n 60 "$build/$name.log"
    echo "fuzzing $name failed: see $build/$name.log and $build/artifacts/" >&2
    exit 1
  }
  grep -E "^stat::(number_of_executed_units|new_units_added)" "$build/$name.log" || true
done <"$build/fuzz-targets.txt"
