#!/usr/bin/env bash
# The home page while another file in the site folder changes all the time: wrk on / of a site whose
# root holds index.html and a few other pages, with the folder left alone ("idle") and with a file in
# the root appended every millisecond ("churn", as a log written there does), the two taking turns.
# Prints each run and the medians of requests per second and processor time per request, and the
# ratio churn / idle.
# Usage: bench/site_churn.sh [path/to/orvane] [seconds per run] [rounds] [connections]
set -euo pipefail

orvane=$(realpath "${1:-build/orvane}")
seconds=${2:-5}
rounds=${3:-3}
connections=${4:-50}
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

site="$work/site"
mkdir -p "$site/data" "$site/blog"
python3 - "$site" <<'PY'
import sys
root = sys.argv[1]
page = "<!doctype html><title>home</title><p>" + "lorem ipsum dolor sit amet " * 80
open(f"{root}/index.html", "w").write(page[:2048])
for name in ("about.html", "blog/index.html", "style.css"):
    open(f"{root}/{name}", "w").write(page[:1500])
PY

port=$(free_port)
(cd "$site" && PORT=$port exec "$orvane" >/dev/null 2>&1) &
pids+=("$!")
orvane_pid=$!
wait_listening "$port"
wrk -t2 -c"$connections" -d1s "http://127.0.0.1:$port/" >/dev/null  # warm-up: every loop opens the page

# Appends a line to $site/changing.log every millisecond until killed.
start_churn() {
  python3 - "$site/changing.log" <<'PY' &
import sys, time
with open(sys.argv[1], "a") as log:
    n = 0
    while True:
        log.write(f"line {n}\n")
        log.flush()
        n += 1
        time.sleep(0.001)
PY
  churn_pid=$!
  pids+=("$churn_pid")
}

wrk_extra=()
idle=() churn=() idle_cpu=() churn_cpu=()
for round in $(seq "$rounds"); do
  read -r rps cpu < <(wrk_run "http://127.0.0.1:$port/" "$orvane_pid")
  idle+=("$rps") idle_cpu+=("$cpu")
  start_churn
  sleep 0.2
  read -r rps2 cpu2 < <(wrk_run "http://127.0.0.1:$port/" "$orvane_pid")
  kill "$churn_pid" 2>/dev/null || true
  wait "$churn_pid" 2>/dev/null || true
  churn+=("$rps2") churn_cpu+=("$cpu2")
  printf 'round %d  idle %8d req/s %5.1f us CPU/req   churn %8d req/s %5.1f us CPU/req\n' \
    "$round" "$rps" "$cpu" "$rps2" "$cpu2"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mi=$(median "${idle[@]}") mc=$(median "${churn[@]}")
printf 'medians: idle %d req/s %s us CPU/req, churn %d req/s %s us CPU/req, churn/idle %.2f\n' \
  "$mi" "$(median "${idle_cpu[@]}")" "$mc" "$(median "${churn_cpu[@]}")" "$(awk -v a="$mc" -v b="$mi" 'BEGIN { print a / b }')"
