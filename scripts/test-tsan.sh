#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs them (only builds them with
# QN_BUILD_ONLY=1). The libraries are built as unity files (a few source files to one
# compilation), which halves the build; the AddressSanitizer build keeps one compilation per
# file, so that a file that misses an include of its own still fails there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QN_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQN_SANITIZE=thread \
  -DQN_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C "$build" concurrency_tests
if [[ -n "${QN_BUILD_ONLY:-}" ]]; then exit 0; fi
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -L concurrency "$@"
