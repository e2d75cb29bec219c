#!/usr/bin/env bash
# The page-view log kept for a number of days (ORVANE_PAGEVIEWS_KEEP_DAYS).
# 1. Start: the time from start to listening for a log of 1M views all kept, and for a log of 3M views
#    of which 1M are within the kept days (its first start, and the next one, after the removal).
# 2. The daily removal of 100k old rows of a 1.1M log while wrk floods a 2 KiB page: the request rate
#    during the removal against that of the same server with an idle writer, the seconds until a view
#    recorded as the removal begins is in the file, and the bytes the server wrote for it (/proc/PID/io)
#    against the kept file's size. The day is shortened with ORVANE_TIME_LIMIT_DIVISOR=1000 (a test
#    build, built with -DORVANE_FAILPOINTS=ON, as build-test is), so the daily removal runs 86.4 s after
#    the start's.
# Usage: bench/pageviews_retention.sh [build dir] [wrk seconds] [connections]
#   (taskset -c 0,1 bench/pageviews_retention.sh for two cores)
set -euo pipefail

build=${1:-build-test}
seconds=${2:-10}
connections=${3:-50}
orvane=$(realpath "$build/orvane")
gen=$(realpath "$build/bench/orvane_pageviews_gen")
for tool in "$orvane" "$gen"; do [[ -x "$tool" ]] || { echo "missing $tool" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
page_view_site
cache=${CACHE_DIR:-$work}

# Puts the generated file NAME of N views, the last RECENT of them kept (and the others AGE_S old) in
# the data directory: log_file NAME N RECENT [AGE_S [SPAN_S]] (see orvane_pageviews_gen).
log_file() {
  local name=$1
  rm -rf "${data:?}"/* "${data:?}"/.[!.]* 2>/dev/null || true
  [[ -f "$cache/$name" && -z ${4:-} ]] || "$gen" "$2" "$cache/$name" "${@:3}"
  cp "$cache/$name" "$data/pageviews.toon"
  sync "$data/pageviews.toon"
  cat "$data/pageviews.toon" >/dev/null
}

start_server() {
  port=$(free_port)
  (cd "$site" && export PORT=$port && { [[ -z $1 ]] || export ORVANE_PAGEVIEWS_KEEP_DAYS=$1; } && exec env "${@:2}" "$orvane" >>"$work/log" 2>&1) &
  pid=$!
  pids+=("$pid")
}
stop_server() { kill -TERM "$pid"; wait "$pid" || true; }

if [[ ${PARTS:-start removal} == *start* ]]; then
echo "== start"
printf '%-28s %8s %8s\n' log file_MB start_s
# Each log is started once without retention first, so that the statistics' summary exists as on a
# site that has run for a while; then with 90 days kept, twice.
for kind in 1M:plain 1M:kept 1M:again 3M:plain 3M:kept 3M:again; do
  case $kind in
    1M:plain) log_file views-1M-kept.toon 1000000 1000000 ;;
    3M:plain) log_file views-3M-1M.toon 3000000 1000000 ;;
  esac
  mb=$(awk -v b="$(stat -c %s "$data/pageviews.toon")" 'BEGIN { printf "%.0f", b / 1e6 }')
  days=90
  [[ $kind == *:plain ]] && days=
  : >"$work/log"
  start_server "$days"
  start_s=$(wait_port "$port")
  [[ $kind == 3M:kept ]] && for _ in $(seq 3000); do grep -q "removed from" "$work/log" && break; sleep 0.01; done
  sleep 1
  stop_server
  printf '%-28s %8s %8s\n' "$kind" "$mb" "$start_s"
  grep "removed from" "$work/log" || true
done
fi

echo "== daily removal of 100k old rows under wrk (${seconds}s, $connections connections)"
: >"$work/log"
log_file views-1.1M-100k-old.toon 1100000 1000000 $((86400 - 40)) 43200
start_server 1 ORVANE_TIME_LIMIT_DIVISOR=1000
wait_port "$port" >/dev/null
began=$EPOCHREALTIME
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port/2k.html" >/dev/null
b0=$(write_bytes "$pid")
idle=$(wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/2k.html" | awk '/^Requests\/sec:/ { printf "%.0f", $2 }')
b1=$(write_bytes "$pid")
idle_bytes=$((b1 - b0))
# The daily removal begins 86.4 s after the start; the flood covers it.
wait_until=$(awk -v a="$began" -v w=$((86 - seconds / 2)) 'BEGIN { printf "%.3f", a + w }')
while awk -v n="$EPOCHREALTIME" -v w="$wait_until" 'BEGIN { exit !(n < w) }'; do sleep 0.1; done
b2=$(write_bytes "$pid")
wrk -t2 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/2k.html" >"$work/wrk-removal" &
wrk_pid=$!
pids+=("$wrk_pid")
# A view recorded just as the removal begins.
probe_at=$(awk -v a="$began" 'BEGIN { printf "%.3f", a + 86.45 }')
while awk -v n="$EPOCHREALTIME" -v w="$probe_at" 'BEGIN { exit !(n < w) }'; do sleep 0.02; done
# The file grows under the flood and loses the old rows' bytes: the probe is looked for from a little
# before the end the file had when it was recorded.
from=$(( $(stat -c %s "$data/pageviews.toon") - 40000000 ))
((from > 0)) || from=1
probed=$EPOCHREALTIME
curl -s -o /dev/null "http://127.0.0.1:$port/probe-at-removal"
in_file=never
for _ in $(seq 600); do
  if grep -q '/probe-at-removal,' <(tail -c +"$from" "$data/pageviews.toon"); then
    in_file=$(awk -v a="$probed" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    break
  fi
  sleep 0.05
done
wait "$wrk_pid"
busy=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$work/wrk-removal")
b3=$(write_bytes "$pid")
kept_mb=$(awk -v b="$(stat -c %s "$data/pageviews.toon")" 'BEGIN { printf "%.1f", b / 1e6 }')
removal_mb=$(awk -v a=$((b3 - b2)) -v i="$idle_bytes" 'BEGIN { printf "%.1f", (a - i) / 1e6 }')
stop_server
grep "removed from" "$work/log" || echo "no removal seen (is $build a build with -DORVANE_FAILPOINTS=ON?)"
printf '%-12s %12s %8s %12s %16s %12s\n' idle_req/s removal_req/s ratio in_file_s removal_write_MB kept_file_MB
printf '%-12s %12s %8s %12s %16s %12s\n' "$idle" "$busy" "$(awk -v a="$busy" -v b="$idle" 'BEGIN { printf "%.2f", a / b }')" \
  "$in_file" "$removal_mb" "$kept_mb"
