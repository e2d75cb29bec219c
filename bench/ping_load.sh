#!/usr/bin/env bash
# Whether probes in flight stall other visitors: requests per second of a cheap endpoint under wrk,
# first alone, then while waves of 100 concurrent pings to 127.0.0.1 keep running.
# Usage: bench/ping_load.sh [path/to/orvane] [seconds] [path]   (path defaults to /api/health)
set -euo pipefail

orvane=${1:-build/orvane}
seconds=${2:-10}
path=${3:-/api/health}
orvane=$(realpath "$orvane")
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
ping -c 1 -W 2 127.0.0.1 >/dev/null 2>&1 || { echo "ping does not work on this machine" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

port=$(free_port)
(cd "$work" && PORT=$port exec "$orvane" 2>"$work/log") &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

# "<requests per second> (latency avg <a>, max <m>)" from one wrk run.
rps() {
  wrk -t2 -c32 -d"${seconds}s" "http://127.0.0.1:$port$path" |
    awk '/^ +Latency/ { avg = $2; max = $4 } /Requests\/sec/ { rps = $2 } END { printf "%s req/s (latency avg %s, max %s)", rps, avg, max }'
}

# 100 pings at once from one curl process (so the load generator stays light), again and again
# until the file "stop" appears; counts the answers with "success":true.
ping_waves() {
  local ok=0 urls=()
  for _ in $(seq 100); do urls+=("http://127.0.0.1:$port/api/tools/ping?host=127.0.0.1"); done
  while [[ ! -e "$work/stop" ]]; do
    ok=$((ok + $(curl -s --no-progress-meter --parallel --parallel-immediate --parallel-max 100 --max-time 15 "${urls[@]}" 2>/dev/null |
      grep -o '"success":true' | wc -l)))
  done
  echo "$ok" > "$work/pings"
}

alone=$(rps)
ping_waves &
waves=$!
sleep 1  # the first wave is in flight
during=$(rps)
touch "$work/stop"
wait "$waves"
echo "GET $path alone:                     $alone"
echo "GET $path during 100 pings in flight: $during"
echo "pings answered with success meanwhile: $(cat "$work/pings")"
awk -v a="${alone%% *}" -v d="${during%% *}" 'BEGIN { printf "ratio during/alone: %.2f\n", d / a }'
