#!/usr/bin/env bash
# Builds the Debian package of the agent (an optimised build without tests or benchmarks) and
# prints its path.
#
#   scripts/build-deb.sh [OUTPUT_DIR]
#
# Install it with `dpkg -i`, or `apt install ./qn-os-metrics_*.deb` to pull its dependencies.
# Environment: QN_PKG_BUILD_DIR (default build-pkg).
set -euo pipefail
out=${1:+$(realpath -m "$1")}
cd "$(dirname "$0")/.."
build=${QN_PKG_BUILD_DIR:-build-pkg}
[[ -n "${1:-}" ]] || out=$(realpath -m "$build/deb")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_TESTS=OFF \
  -DQN_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" qn-os-metrics qn_package_copyright >/dev/null
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
ls "$out"/qn-os-metrics_*.deb
