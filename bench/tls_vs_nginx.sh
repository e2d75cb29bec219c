#!/usr/bin/env bash
# HTTPS on loopback, orvane against nginx with ssl on the same certificate (ECDSA P-256) and the
# same protocols and ciphers: wrk on a 2 KiB page over kept connections; wrk with a new connection
# per request, which resumes the session of its previous connection with the server's ticket as a
# returning browser does (a TLS 1.3 ticket serves once, so this counts on each resumed connection
# getting a new one); full handshakes, no session resumed, with `openssl s_time -new` (FULL_CLIENTS
# of them at once, 8 unless set; the client's side of a full handshake costs about as much as the
# server's, so both share the machine with it alike). The two servers take turns so that a busy
# machine hurts both alike; requests per second and processor time per request (medians). The
# protocol, cipher and key exchange group each server chooses for a default client are printed
# first: the comparison holds only when they are the same. Then the 10 MiB speed test
# over HTTPS and over plain HTTP with curl (median MB/s), and nginx sending a 10 MiB file over each.
# HTTP/2 is on in both (orvane: ORVANE_HTTP2=on); wrk speaks HTTP/1.1 only, h2load measures h2 on the
# 2 KiB page. nginx may keep an h2 connection for as many requests as orvane (keepalive_requests):
# its default of 1,000 ends h2load's connections and shows a rate that is not the server's.
# Usage: bench/tls_vs_nginx.sh [path/to/orvane] [seconds per run] [rounds] [connections]
set -euo pipefail

orvane=$(realpath "${1:-build/orvane}")
seconds=${2:-5}
rounds=${3:-3}
connections=${4:-50}
downloads=${DOWNLOADS:-7}
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in wrk h2load nginx python3 openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# "REQUESTS_PER_SECOND CPU_MICROSECONDS_PER_REQUEST" of $FULL_CLIENTS `openssl s_time -new` at once
# for $seconds s on the URL: each request on a new connection with a full handshake (no session
# resumed) and HTTP/1.0, counting the processor time of the processes given after the URL.
full_handshake_run() {
  local url=$1 host path before after start end i clients=()
  shift
  host=${url#https://}
  path=/${host#*/}
  host=${host%%/*}
  before=$(cpu_ticks "$@")
  start=$EPOCHREALTIME
  for ((i = 0; i < ${FULL_CLIENTS:-8}; i++)); do
    openssl s_time -connect "$host" -new -www "$path" -time "$seconds" 2>/dev/null >"$work/s_time.$i" &
    clients+=($!)
  done
  wait "${clients[@]}"
  end=$EPOCHREALTIME
  after=$(cpu_ticks "$@")
  cat "$work"/s_time.* | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v start="$start" -v end="$end" '
    / connections in .* real seconds/ { n += $1 }
    END { printf "%.0f %.1f\n", n / (end - start), n ? ticks / hz * 1e6 / n : 0 }'
  rm -f "$work"/s_time.*
}

site="$work/site"
mkdir -p "$site/data" "$work/tls"
python3 - "$site/2k.html" <<'PY'
import sys
body = "<!doctype html><title>bench</title><p>" + "x" * (2048 - 42) + "</p>\n"
open(sys.argv[1], "w").write(body[:2048])
PY
head -c 10485760 /dev/urandom > "$site/10MiB.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
chmod 600 "$work/tls/key.pem"
# nginx's workers read the site as another user; the key stays its owner's alone, as orvane requires.
chmod a+x "$work"
chmod -R a+rX "$site"

orvane_port=$(free_port)
orvane_tls=$(free_port)
(cd "$site" && PORT=$orvane_port ORVANE_HTTPS_PORT=$orvane_tls ORVANE_HTTP_REDIRECT=off ORVANE_HTTP2=on \
  ORVANE_TLS_CERT="$work/tls/cert.pem" ORVANE_TLS_KEY="$work/tls/key.pem" exec "$orvane" 2>"$work/orvane.log" >/dev/null) &
orvane_pid=$!
pids+=("$orvane_pid")

# nginx with the intermediate profile and tickets, on every core like orvane.
nginx_port=$(free_port)
nginx_tls=$(free_port)
start_nginx "$site" "$nginx_port" "$(nproc)" "    listen 127.0.0.1:$nginx_tls ssl http2;
    keepalive_requests 1000000;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
    ssl_prefer_server_ciphers off;
    ssl_session_tickets on;"
wait_listening "$orvane_tls"
wait_listening "$nginx_tls"
for url in "https://127.0.0.1:$orvane_tls/2k.html" "https://127.0.0.1:$nginx_tls/2k.html"; do
  status=$(curl -sk -o /dev/null -w '%{http_code}' "$url")
  [[ $status == 200 ]] || { echo "$url answers $status" >&2; exit 1; }
done
sleep 0.3
# shellcheck disable=SC2207  # the worker ids are separate words
nginx_all=("$nginx_pid" $(pgrep -P "$nginx_pid"))
grep -h "TLS: " "$work/orvane.log" | sed 's/^[0-9/]* [0-9:]* /orvane: /'

for server in "orvane $orvane_tls" "nginx $nginx_tls"; do
  openssl s_client -connect "127.0.0.1:${server#* }" </dev/null 2>/dev/null |
    awk -v name="${server% *}" '/^New, /{ version = $2; sub(",", "", version); cipher = $NF }
      /^Server Temp Key:/{ group = $4; sub(",", "", group) }
      END { printf "%s chooses %s %s %s\n", name, version, cipher, group }'
done

for kind in keepalive resumed; do
  wrk_extra=()
  [[ $kind == resumed ]] && wrk_extra=(-H "Connection: close")
  take_turns "$kind" "https://127.0.0.1:$orvane_tls/2k.html" "https://127.0.0.1:$nginx_tls/2k.html"
done
wrk_extra=()
turn_runner=full_handshake_run take_turns full "https://127.0.0.1:$orvane_tls/2k.html" "https://127.0.0.1:$nginx_tls/2k.html"
turn_runner=h2load_run take_turns h2 "https://127.0.0.1:$orvane_tls/2k.html" "https://127.0.0.1:$nginx_tls/2k.html"

o_https=$(median_mbps "https://127.0.0.1:$orvane_tls/api/tools/speedtest" "$downloads")
o_http=$(median_mbps "http://127.0.0.1:$orvane_port/api/tools/speedtest" "$downloads")
o_file=$(median_mbps "https://127.0.0.1:$orvane_tls/10MiB.bin" "$downloads")
n_https=$(median_mbps "https://127.0.0.1:$nginx_tls/10MiB.bin" "$downloads")
n_http=$(median_mbps "http://127.0.0.1:$nginx_port/10MiB.bin" "$downloads")
echo "orvane speed test: HTTPS $o_https MB/s, plain HTTP $o_http MB/s (median of $downloads)"
awk -v s="$o_https" -v p="$o_http" 'BEGIN { printf "ratio HTTPS/HTTP: %.2f (goal >= 0.80 with kernel TLS)\n", s / p }'
echo "orvane 10 MiB static file over HTTPS: $o_file MB/s"
echo "nginx 10 MiB static file: HTTPS $n_https MB/s, plain HTTP $n_http MB/s"
