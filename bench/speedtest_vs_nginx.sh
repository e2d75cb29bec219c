#!/usr/bin/env bash
# Download throughput of /api/tools/speedtest on loopback next to nginx sending a 10 MiB static
# file from the same machine: the median of several curl downloads each, in MB/s (10^6 bytes/s).
# Usage: bench/speedtest_vs_nginx.sh [path/to/orvane] [downloads]
set -euo pipefail

orvane=${1:-build/orvane}
runs=${2:-9}
orvane=$(realpath "$orvane")
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is missing (scripts/install-deps)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

wait_port() {
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done
  echo "nothing answers on port $1" >&2; exit 1
}

# nginx in the foreground, serving one random 10 MiB file with sendfile, no access log.
mkdir -p "$work/nginx/www" "$work/orvane"
head -c 10485760 /dev/urandom > "$work/nginx/www/10MiB.bin"
chmod -R a+rX "$work"
nginx_port=$(free_port)
start_nginx "$work/nginx/www" "$nginx_port" 1

orvane_port=$(free_port)
(cd "$work/orvane" && PORT=$orvane_port exec "$orvane" 2>"$work/orvane/log") &
pids+=($!)

wait_port "$nginx_port"
wait_port "$orvane_port"

nginx_mbps=$(median_mbps "http://127.0.0.1:$nginx_port/10MiB.bin" "$runs")
orvane_mbps=$(median_mbps "http://127.0.0.1:$orvane_port/api/tools/speedtest" "$runs")
echo "nginx static 10 MiB file:    $nginx_mbps MB/s (median of $runs)"
echo "orvane /api/tools/speedtest: $orvane_mbps MB/s (median of $runs)"
awk -v o="$orvane_mbps" -v n="$nginx_mbps" 'BEGIN { printf "ratio orvane/nginx: %.2f (target >= 0.80)\n", o / n }'
