#!/usr/bin/env bash
# Builds the agent and shows what it offers. Later this starts the aggregator listener on a
# private socket and runs the agent against it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" qn-os-metrics
"$build/bin/qn-os-metrics" --help
