#!/usr/bin/env bash
# Instructions the server runs per request (its own, the libraries' and OpenSSL's; not the
# kernel's) for a 2 KiB page over one kept HTTP/1.1 connection, over HTTPS and over plain HTTP,
# counted with callgrind. Unlike requests per second, the count does not move with what else runs
# on the machine, so a change of a few per cent can be seen on a busy machine. The server runs
# under valgrind: about 50 times slower, so the counts are for the server's work alone and say
# nothing of waits. The page is served from the open-file cache, as the 2 KiB file of
# bench/tls_vs_nginx.sh is.
# Usage: bench/tls_instructions.sh [path/to/orvane] [requests]
set -euo pipefail

orvane=$(realpath "${1:-build/orvane}")
requests=${2:-2000}
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in valgrind callgrind_control callgrind_annotate h2load python3 openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

site="$work/site"
mkdir -p "$site/data" "$work/tls"
python3 - "$site/2k.html" <<'PY'
import sys
body = "<!doctype html><title>bench</title><p>" + "x" * (2048 - 42) + "</p>\n"
open(sys.argv[1], "w").write(body[:2048])
PY
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
chmod 600 "$work/tls/key.pem"

port=$(free_port)
tls_port=$(free_port)
(cd "$site" && PORT=$port ORVANE_HTTPS_PORT=$tls_port ORVANE_HTTP_REDIRECT=off \
  ORVANE_TLS_CERT="$work/tls/cert.pem" ORVANE_TLS_KEY="$work/tls/key.pem" \
  exec valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$orvane" >/dev/null 2>"$work/orvane.log") &
server=$!
pids+=("$server")
# valgrind starts slowly: up to a minute.
for _ in $(seq 600); do
  curl -sk -o /dev/null "https://127.0.0.1:$tls_port/2k.html" && break
  sleep 0.1
done

# "INSTRUCTIONS_PER_REQUEST" of $requests requests on one connection, after 200 that warm the caches.
count() {
  local url=$1 label=$2 total
  h2load --h1 -n 200 -c 1 "$url" >/dev/null
  callgrind_control -z "$server" >/dev/null 2>&1
  h2load --h1 -n "$requests" -c 1 "$url" | grep -q "$requests succeeded" || { echo "$url: requests failed" >&2; exit 1; }
  callgrind_control -d "$label" "$server" >/dev/null 2>&1
  sleep 1
  total=$(callgrind_annotate "$(ls -t "$work"/callgrind.out* | head -1)" 2>/dev/null |
    awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  awk -v t="$total" -v n="$requests" 'BEGIN { printf "%.0f\n", t / n }'
}

https=$(count "https://127.0.0.1:$tls_port/2k.html" https)
plain=$(count "http://127.0.0.1:$port/2k.html" plain)
echo "instructions per request, 2 KiB page, one kept connection ($requests requests):"
echo "  HTTPS $https, plain HTTP $plain, TLS's share $((https - plain))"
