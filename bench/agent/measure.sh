#!/usr/bin/env bash
# Measures the running agent: CPU seconds per second (as percent of one core) and resident
# memory, while it ships to the aggregator listener and reports to a local API sink.
#
#   bench/agent/measure.sh [--floor] [--https] [--procs N | --conns N] [--agent-opt OPTION]...
#                          [--scrape ADDR:PORT] [WARMUP_SECONDS] [DURATION_SECONDS]
#                                                                  (defaults 10 and 30)
#
# --https serves the API sink over TLS with a certificate from a throw-away CA (openssl CLI) that
# the agent trusts through SSL_CERT_FILE beside the system's roots, so the measurement includes
# the TLS stack and the trusted roots a stock host holds.
# --floor also runs the hand-written floor (limit.c beside measure.py, or QN_FLOOR_C), which reads
# the same kernel files once a second, and measures both in the same window, so that their ratio
# holds however the machine's speed drifts. --procs N holds N extra sleeping processes and
# --conns N extra loopback TCP connections (sleepers.py, conns.py beside measure.py, as many
# conns.py as needed at 8000 connections each) for the run.
# It also prints the agent's wake-ups (voluntary context switches of all its threads) per second
# over the window, by thread name.
# --agent-opt adds one option to the agent's command line (--agent-opt
# --prometheus-listen=127.0.0.1:9717); --scrape reads /metrics at that loopback address every 5
# seconds during the run, as a Prometheus with a 5 s scrape interval would.
#
# Uses /work/shared/bench/measure.py when present (or QN_MEASURE_PY), else reads
# /proc/<pid>/stat and /proc/<pid>/status itself (no floor then). Builds the optimised tree in
# QN_BUILD_DIR (default build-bench); QN_AGENT_BIN runs another agent binary instead of the one
# built there (to compare two builds in turn). Everything runs on loopback and private paths.
set -euo pipefail
# The cloud metadata services stay on loopback (nothing answers there): off any cloud.
export GCE_METADATA_HOST=127.0.0.1:1 AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1
cd "$(dirname "$0")/../.."
floor=0 https=0 procs=0 conns=0 scrape=""
agent_opts=()
while (($# > 0)); do
  case $1 in
    --agent-opt) agent_opts+=("$2"); shift 2 ;;
    --scrape) scrape=$2; shift 2 ;;
    --floor) floor=1; shift ;;
    --https) https=1; shift ;;
    --procs) procs=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    *) break ;;
  esac
done
warmup=${1:-10}
duration=${2:-30}
build=${QN_BUILD_DIR:-build-bench}
measure_py=${QN_MEASURE_PY:-/work/shared/bench/measure.py}
bench_dir=$(dirname "$measure_py")
floor_c=${QN_FLOOR_C:-$bench_dir/limit.c}
host_id=${QN_HOST_ID:-4242}
token=bench-token

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" qn-os-metrics qn-aggregator-listener qn-api-sink >/dev/null

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qn-measure.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_for() {  # file text [tenths of a second, default 100]
  for _ in $(seq "${3:-100}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

"$build/bin/qn-aggregator-listener" -unix "$tmp/aggr.sock" >/dev/null 2>"$tmp/listener.err" &
pids+=($!)
wait_for "$tmp/listener.err" listening

tls=()
if ((https)); then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$tmp/ca.key" \
    -out "$tmp/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$tmp/srv.key" \
    -out "$tmp/srv.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tmp/srv.ext"
  openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 2 -extfile "$tmp/srv.ext" -out "$tmp/srv.pem" 2>/dev/null
  tls=(--tls-cert "$tmp/srv.pem" --tls-key "$tmp/srv.key")
  # The agent trusts what a stock host trusts (the system bundle) plus the throw-away CA.
  cat /etc/ssl/certs/ca-certificates.crt "$tmp/ca.pem" >"$tmp/bundle.pem" 2>/dev/null ||
    cp "$tmp/ca.pem" "$tmp/bundle.pem"
  export SSL_CERT_FILE=$tmp/bundle.pem
  unset SSL_CERT_DIR
fi
QN_API_SINK_TOKEN=$token "$build/bin/qn-api-sink" --listen 127.0.0.1:0 --out "$tmp/api.jsonl" \
  "${tls[@]}" 2>"$tmp/sink.err" &
pids+=($!)
wait_for "$tmp/sink.err" "listening on"
api_uri=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$tmp/sink.err" | head -1)

# The extra load, held a little longer than the measurement.
hold=$((warmup + duration + 30))
if ((procs > 0)); then
  python3 "$bench_dir/sleepers.py" "$procs" "$hold" "$tmp/sleepers.pids" >"$tmp/load.out" &
  pids+=($!)
  wait_for "$tmp/load.out" ready 1200
fi
# conns.py holds at most 8000 connections: larger loads are split over several holders.
left=$conns
while ((left > 0)); do
  part=$((left > 8000 ? 8000 : left))
  left=$((left - part))
  python3 "$bench_dir/conns.py" "$part" "$hold" >"$tmp/conns.$left.out" &
  pids+=($!)
  wait_for "$tmp/conns.$left.out" ready 1200
done

mkdir -p "$tmp/log"
"${QN_AGENT_BIN:-$build/bin/qn-os-metrics}" --host-id="$host_id" --api-token="$token" --api-uri="$api_uri" \
  --fetch-config=false --aggr-uri="$tmp/aggr.sock" --lock-dir="$tmp/lock" \
  --log-dir="$tmp/log" --log-type=file "${agent_opts[@]}" 2>"$tmp/agent.err" &
agent=$!
pids+=($agent)
sleep 1
kill -0 "$agent" 2>/dev/null || { echo "the agent did not start:" >&2; cat "$tmp/agent.err" "$tmp/log/"* >&2; exit 1; }
if [[ -n "$scrape" ]]; then
  python3 - "$scrape" $((warmup + duration + 10)) <<'PY' >"$tmp/scrape.out" 2>&1 &
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
end = time.time() + int(sys.argv[2])
while time.time() < end:
    try:
        with socket.create_connection((host, int(port)), timeout=5) as c:
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            n = 0
            while True:
                b = c.recv(65536)
                if not b:
                    break
                n += len(b)
            print("scraped", n, "bytes", flush=True)
    except OSError as e:
        print("scrape failed:", e, flush=True)
    time.sleep(5)
PY
  pids+=($!)
fi

# Wake-ups: voluntary context switches of every thread of the agent over the same window, per
# thread name (a thread sleeps and is woken once for each).
wakeups() {  # file
  for t in /proc/"$agent"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm" 2>/dev/null)" \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null)"
  done >"$1"
}
(
  sleep "$warmup"
  wakeups "$tmp/wake.0"
  sleep "$duration"
  wakeups "$tmp/wake.1"
) &
wake_pid=$!

if [[ -r "$measure_py" ]] && command -v python3 >/dev/null; then
  if ((floor)); then
    cc -O2 -o "$tmp/limit" "$floor_c"
    "$tmp/limit" --seconds $((warmup + duration + 10)) >/dev/null &
    limit=$!
    pids+=($limit)
    python3 "$measure_py" --label limit --root "$limit" --warmup "$warmup" \
      --duration "$duration" >"$tmp/floor.json" &
    floor_measure=$!
  fi
  python3 "$measure_py" --label qn-os-metrics --root "$agent" --warmup "$warmup" \
    --duration "$duration" | tee "$tmp/agent.json"
  if ((floor)); then
    wait "$floor_measure"
    cat "$tmp/floor.json"
    python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); f=json.load(open(sys.argv[2]));
print("agent/floor CPU ratio: %.2f (%.3f%% / %.3f%% of one core)" % (
    a["cpu_pct_one_core"] / f["cpu_pct_one_core"], a["cpu_pct_one_core"], f["cpu_pct_one_core"]))' \
      "$tmp/agent.json" "$tmp/floor.json"
  fi
else
  hz=$(getconf CLK_TCK)
  cpu_ticks() { awk '{ r = index($0, ") "); split(substr($0, r + 2), f, " ");
                      print f[12] + f[13] + f[14] + f[15] }' "/proc/$agent/stat"; }
  sleep "$warmup"
  kill -0 "$agent" 2>/dev/null || { cat "$tmp/agent.err" "$tmp/log/"* >&2; exit 1; }
  start=$(cpu_ticks)
  t0=$(date +%s.%N)
  rss_sum=0 rss_max=0 n=0
  end=$(( $(date +%s) + duration ))
  while (( $(date +%s) < end )); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent/status")
    rss_sum=$((rss_sum + rss)); n=$((n + 1))
    (( rss > rss_max )) && rss_max=$rss
    sleep 1
  done
  stop=$(cpu_ticks)
  t1=$(date +%s.%N)
  awk -v a="$start" -v b="$stop" -v hz="$hz" -v t0="$t0" -v t1="$t1" -v s="$rss_sum" \
      -v n="$n" -v m="$rss_max" 'BEGIN {
    cpu = (b - a) / hz; wall = t1 - t0;
    printf "qn-os-metrics: cpu %.4f s per s (%.3f%% of one core) over %.1f s; ", cpu / wall,
           100 * cpu / wall, wall;
    printf "rss mean %.1f MB, max %.1f MB\n", s / n / 1024, m / 1024 }'
fi
wait "$wake_pid" 2>/dev/null || true
if [[ -s "$tmp/wake.1" ]]; then
  awk -v d="$duration" 'NR == FNR { before[$1] = $3; next }
    { n = $3 - before[$1]; by[$2] += n; threads++; total += n }
    END { for (k in by) if (by[k] > 0) printf "  %-16s %6.2f/s\n", k, by[k] / d | "sort -k2 -rn";
          close("sort -k2 -rn");
          printf "wake-ups: %.1f a second over %d threads\n", total / d, threads }' \
    "$tmp/wake.0" "$tmp/wake.1"
fi
kill -0 "$agent" 2>/dev/null || { echo "the agent ended early:" >&2; cat "$tmp/agent.err" "$tmp/log/"* >&2; exit 1; }
