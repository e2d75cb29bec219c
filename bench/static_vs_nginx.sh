#!/usr/bin/env bash
# Static files, orvane against nginx on loopback: wrk on a 2 KiB and a 50 KiB page, the two servers
# taking turns (orvane, nginx, orvane, nginx, ...) so that a busy machine hurts both alike; prints
# each run and the medians of requests per second and processor time per request. Also counts the
# system calls orvane makes per request for a file asked for again and again (strace -c -f).
# Usage: bench/static_vs_nginx.sh [path/to/orvane] [seconds per run] [rounds] [connections]
# Extra settings for orvane go in its environment as usual (ORVANE_COMPRESSION=on, say).
set -euo pipefail

orvane=$(realpath "${1:-build/orvane}")
seconds=${2:-5}
rounds=${3:-3}
connections=${4:-50}
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in wrk nginx python3 strace; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

site="$work/site"
mkdir -p "$site/data"
python3 - "$site" <<'PY'
import sys
for kib in (2, 50):
    body = "<!doctype html><title>bench</title><p>" + "lorem ipsum dolor sit amet " * (kib * 1024 // 27 + 1)
    open(f"{sys.argv[1]}/{kib}k.html", "w").write(body[:kib * 1024])
PY
chmod -R a+rX "$work"

orvane_port=$(free_port)
(cd "$site" && PORT=$orvane_port exec "$orvane" >/dev/null 2>&1) &
orvane_pid=$!
pids+=("$orvane_pid")
nginx_port=$(free_port)
start_nginx "$site" "$nginx_port"
wait_listening "$orvane_port"
wait_listening "$nginx_port"
sleep 0.2
# shellcheck disable=SC2207  # the worker ids are separate words
nginx_all=("$nginx_pid" $(pgrep -P "$nginx_pid"))

for size in 2k 50k; do
  take_turns "$size" "http://127.0.0.1:$orvane_port/$size.html" "http://127.0.0.1:$nginx_port/$size.html"
done

# System calls per request: every thread of orvane traced while wrk asks for the 2 KiB page.
strace -f -c -o "$work/strace" -p "$orvane_pid" &
strace_pid=$!
sleep 0.5
requests=$(wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$orvane_port/2k.html" | awk '/requests in/ { print $1 }')
sleep 0.2
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null || true
awk -v n="$requests" '/^ *[0-9]/ && $NF != "total" { calls = $4; printf "  %-16s %6.2f per request\n", $NF, calls / n }
  / total$/ { total = $4 } END { printf "system calls per request: %.2f (%d requests)\n", total / n, n }' "$work/strace"
