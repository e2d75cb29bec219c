#!/usr/bin/env bash
# Static-file throughput on loopback: wrk fetching a 2 KiB file from orvane with an empty page-view
# log and with a log of 1,000,000 views, and from nginx serving the same directory; orvane's
# resident memory after each run and its time from start to listening with the large log.
# Usage: bench/site_wrk.sh [path/to/orvane] [seconds per run] [connections] [wrk threads]
set -euo pipefail

orvane=${1:-build/orvane}
seconds=${2:-10}
connections=${3:-50}
wrk_threads=${4:-2}
views=${VIEWS:-1000000}
orvane=$(realpath "$orvane")
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# One wrk run against the URL: "REQUESTS_PER_SECOND CPU_MICROSECONDS_PER_REQUEST" for the processes
# given after the URL. CPU per request stays meaningful when other work shares the machine.
wrk_run() {
  local url=$1 before after out
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$url")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.1f\n", rps, ticks / hz * 1e6 / n }'
}

# The site: one 2 KiB page, served from the working directory of each server.
site="$work/site"
mkdir -p "$site/data"
python3 - "$site/2k.html" <<'PY'
import sys
body = "<!doctype html><title>bench</title><p>" + "x" * (2048 - 42) + "</p>\n"
open(sys.argv[1], "w").write(body[:2048])
PY
chmod -R a+rX "$work"

# A page-view file of $views rows, as the server itself writes it.
python3 - "$work/pageviews-large.toon" "$views" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
agent = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
with open(path, "w") as out:
    out.write("views[#%d]{path,ip,user_agent,timestamp}:" % count)
    for i in range(count):
        out.write('\n  /blog/post-%d.html,"192.0.2.%d:%d","%s","2025-01-02T03:%02d:%02d+07:00"'
                  % (i % 500, i % 250, 1024 + i % 60000, agent, (i // 60) % 60, i % 60))
PY

# Runs orvane in the site directory with the given page-view file (or none), reports the start
# time, requests per second and resident memory, then stops it with SIGTERM.
run_orvane() {
  local label=$1 log_file=$2 port pid startup rps
  rm -f "$site/data/"*
  [[ -n "$log_file" ]] && cp "$log_file" "$site/data/pageviews.toon"
  port=$(free_port)
  (cd "$site" && PORT=$port exec "$orvane" >/dev/null 2>&1) &
  pid=$!
  pids+=("$pid")
  startup=$(wait_port "$port")
  local rss_start
  rss_start=$(rss_mib "$pid")
  wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$port/2k.html" >/dev/null  # warm-up
  read -r rps cpu < <(wrk_run "http://127.0.0.1:$port/2k.html" "$pid")
  printf '%-22s %8s req/s %6s us CPU/req   start to listening %6.3f s   RSS %6s MiB at start, %6s MiB after the run\n' \
    "$label" "$rps" "$cpu" "$startup" "$rss_start" "$(rss_mib "$pid")" >&2
  kill -TERM "$pid"
  wait "$pid" || echo "orvane exited with status $?" >&2
  echo "$rps $cpu"
}

read -r empty_rps empty_cpu < <(run_orvane "orvane, empty log" "")
read -r large_rps large_cpu < <(run_orvane "orvane, $views views" "$work/pageviews-large.toon")

# nginx in the foreground over the same directory, one worker per core like orvane's threads.
nginx_port=$(free_port)
start_nginx "$site" "$nginx_port"
wait_port "$nginx_port" >/dev/null
wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$nginx_port/2k.html" >/dev/null
# shellcheck disable=SC2046  # the worker ids are separate words
read -r nginx_rps nginx_cpu < <(wrk_run "http://127.0.0.1:$nginx_port/2k.html" "$nginx_pid" $(pgrep -P "$nginx_pid"))
printf '%-22s %8s req/s %6s us CPU/req\n' "nginx" "$nginx_rps" "$nginx_cpu" >&2
kill -QUIT "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true

awk -v e="$empty_rps" -v l="$large_rps" -v n="$nginx_rps" -v ec="$empty_cpu" -v lc="$large_cpu" -v nc="$nginx_cpu" 'BEGIN {
  printf "ratio large log / empty log: %.2f in req/s, %.2f in CPU per request (target >= 0.90)\n", l / e, ec / lc
  printf "ratio orvane / nginx:        %.2f in req/s, %.2f in CPU per request (target >= 0.80)\n", e / n, nc / ec
}'
