#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and benchmark.
# Safe to run again; needs root (or sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  # libraries
  libmbedtls-dev libhttp-parser-dev libssl-dev zlib1g-dev nlohmann-json3-dev libfmt-dev
  libsnappy-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the CPU profiler, loaded on request, and the reader of its profiles
  libgoogle-perftools4 google-perftools
  # runtime data and test peers
  ca-certificates openssl python3 rsyslog squid microsocks dante-server tinyproxy
  procps iproute2 mount e2fsprogs prometheus-node-exporter
  # the Prometheus server and promtool, the real peer of the open outputs
  prometheus
  # a FUSE file system whose server stops answering, for the hung-mount test
  libfuse3-dev fuse3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
# Keep Debian's maintainer scripts from starting the daemons of test peers.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  created_policy=1
fi
cleanup() { if [ "$created_policy" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
