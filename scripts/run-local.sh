#!/usr/bin/env bash
# Builds the agent and the aggregator listener, starts the listener on a private Unix socket and
# runs the agent against it, so that the decoded metrics of this host show on the terminal within
# seconds. Writes to the API stay local (--dry-run); everything lives in a temporary directory.
#
#   scripts/run-local.sh [DURATION_SECONDS]
#
# Without a duration the agent runs until Ctrl-C; with one it is stopped after that many seconds.
# Environment: QN_BUILD_DIR (default build), QN_HOST_ID (default 1).
set -euo pipefail
# The cloud metadata services stay on loopback (nothing answers there): off any cloud.
export GCE_METADATA_HOST=127.0.0.1:1 AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1
cd "$(dirname "$0")/.."
build=${QN_BUILD_DIR:-build}
duration=${1:-}
host_id=${QN_HOST_ID:-1}
if [[ -n "$duration" && ! "$duration" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [DURATION_SECONDS]" >&2
  exit 2
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" qn-os-metrics qn-aggregator-listener

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qn-run-local.XXXXXX")
listener_pid=""
agent_pid=""
cleanup() {
  if [[ -n "$agent_pid" ]] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [[ -n "$listener_pid" ]]; then
    kill -TERM "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$build/bin/qn-aggregator-listener" -unix "$tmp/aggregator.sock" 2>"$tmp/listener.err" &
listener_pid=$!
for _ in $(seq 50); do
  grep -q "listening" "$tmp/listener.err" 2>/dev/null && break
  kill -0 "$listener_pid" 2>/dev/null || { cat "$tmp/listener.err" >&2; exit 1; }
  sleep 0.1
done
cat "$tmp/listener.err" >&2

agent=("$build/bin/qn-os-metrics"
  --host-id="$host_id"
  --api-token=local-run-token
  --api-uri=http://127.0.0.1:9/api
  --dry-run
  --fetch-config=false
  --aggr-uri="$tmp/aggregator.sock"
  --lock-dir="$tmp/lock"
  --log-dir="$tmp/log"
  --log-type=stderr)

if [[ -z "$duration" ]]; then
  # Ctrl-C reaches the agent directly (same process group); it shuts down and exits 0. The
  # no-op trap keeps this shell alive for the clean-up (an ignored SIGINT would be inherited).
  trap ':' INT
  "${agent[@]}"
else
  # A background job ignores SIGINT, so the stop (timer or Ctrl-C) is a SIGTERM.
  "${agent[@]}" &
  agent_pid=$!
  trap 'kill -TERM "$agent_pid" 2>/dev/null || true' INT TERM
  ( sleep "$duration"; kill -TERM "$agent_pid" 2>/dev/null || true ) &
  timer_pid=$!
  rc=0
  wait "$agent_pid" || rc=$?
  # A wait interrupted by a trapped signal returns early: wait again for the real end.
  while kill -0 "$agent_pid" 2>/dev/null; do wait "$agent_pid" || rc=$?; done
  kill "$timer_pid" 2>/dev/null || true
  agent_pid=""
  exit "$rc"
fi
