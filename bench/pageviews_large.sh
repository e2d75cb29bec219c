#!/usr/bin/env bash
# The page-view log at length: for an empty log and logs of 1,000,000 and 3,000,000 views (files as
# the server writes them, from orvane_pageviews_gen), the time from start to listening, the peak and
# settled resident memory of the start, the request rate of wrk on a 2 KiB file during a flood, the
# disk bytes the server wrote per second of flood (/proc/PID/io), the resident memory after it, and
# the time from the flood's end until the file holds every view.
# Usage: bench/pageviews_large.sh [build dir] [flood seconds] [connections] [wrk threads]
#   VIEWS="0 1000000 3000000" and DATA_DIR=/some/mount (where the data directory lives: an XFS mount,
#   for instance) change what is measured; CACHE_DIR keeps the generated files between runs.
set -euo pipefail

build=${1:-build-test}
seconds=${2:-20}
connections=${3:-50}
wrk_threads=${4:-2}
sizes=${VIEWS:-0 1000000 3000000}
orvane=$(realpath "$build/orvane")
gen=$(realpath "$build/bench/orvane_pageviews_gen")
for tool in "$orvane" "$gen"; do [[ -x "$tool" ]] || { echo "missing $tool (build the targets orvane and orvane_pageviews_gen)" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

page_view_site

status_mib() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

printf '%-10s %9s %8s %9s %9s %9s %10s %10s %9s %8s\n' views file_MB start_s peak_MiB rss_MiB req/s disk_MB/s rss_flood in_file_s exit
for views in $sizes; do
  page_view_log "$views" "$gen"
  file_mb=$(awk -v b="$(stat -c %s "$data/pageviews.toon" 2>/dev/null || echo 0)" 'BEGIN { printf "%.0f", b / 1e6 }')
  port=$(free_port)
  (cd "$site" && PORT=$port exec "$orvane" >"$work/log-$views" 2>&1) &
  pid=$!
  pids+=("$pid")
  start_s=$(wait_port "$port")
  peak=$(status_mib "$pid" VmHWM)
  rss=$(status_mib "$pid" VmRSS)
  wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$port/2k.html" >/dev/null  # warm-up
  before=$(write_bytes "$pid")
  rps=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/2k.html" |
        awk '/^Requests\/sec:/ { printf "%.0f", $2 }')
  after=$(write_bytes "$pid")
  in_file=$(seconds_until_in_file "$port")
  rss_flood=$(status_mib "$pid" VmRSS)
  disk=$(awk -v b=$((after - before)) -v s="$seconds" 'BEGIN { printf "%.1f", b / s / 1e6 }')
  kill -TERM "$pid"
  code=0
  wait "$pid" || code=$?
  printf '%-10s %9s %8s %9s %9s %9s %10s %10s %9s %8s\n' "$views" "$file_mb" "$start_s" "$peak" "$rss" "$rps" "$disk" \
    "$rss_flood" "$in_file" "$code"
done
