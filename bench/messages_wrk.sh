#!/usr/bin/env bash
# Message-store throughput on loopback: wrk on /api/health, and contact inserts per second with a
# store that starts with STORED messages (10,000 unless set), with the bytes the server wrote to the
# disk per insert (write_bytes of /proc/PID/io) beside a row's own size.
# Usage: bench/messages_wrk.sh [path/to/orvane] [seconds per run] [connections] [wrk threads]
set -euo pipefail

orvane=${1:-build/orvane}
seconds=${2:-10}
connections=${3:-32}
wrk_threads=${4:-2}
stored=${STORED:-10000}
here=$(cd "$(dirname "$0")" && pwd)
orvane=$(realpath "$orvane")
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in wrk python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# wrk's summary lines of interest: requests per second, latency, errors.
wrk_run() {
  wrk "$@" | awk '/^Requests\/sec:/ { rps = $2 } /Latency/ { lat = $2 " avg, " $4 " stdev" }
                 /Non-2xx|Socket errors/ { err = err " " $0 }
                 END { printf "%8.0f req/s   latency %s%s\n", rps, lat, err }'
}

# A messages file of $stored rows, as the server itself writes it.
mkdir -p "$work/data"
python3 - "$work/data/messages.toon" "$stored" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as out:
    out.write("messages[#%d]{id,name,email,subject,message,created_at}:" % count)
    for i in range(1, count + 1):
        out.write('\n  %d,Visitor %d,visitor%d@example.com,Question %d,"Hello, I would like to ask about item %d.","2025-01-02T03:%02d:%02d+07:00"'
                  % (i, i, i, i % 50, i, (i // 60) % 60, i % 60))
PY

port=$(free_port)
(cd "$work" && PORT=$port exec "$orvane" 2>"$work/server.log") &
pid=$!
pids+=("$pid")
wait_listening "$port"
grep -q "Loaded $stored message(s)" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }
echo "messages file: $(stat -c %s "$work/data/messages.toon") bytes, $stored messages"

wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$port/api/health" >/dev/null  # warm-up
printf '%-34s' "GET /api/health"
wrk_run -t"$wrk_threads" -c"$connections" -d"${seconds}s" "http://127.0.0.1:$port/api/health"

# Inserts are serialised by the store's lock, so a few connections are enough to keep it busy.
written_bytes() { awk '/^write_bytes:/ { print $2 }' "/proc/$pid/io"; }
size_before=$(stat -c %s "$work/data/messages.toon")
written_before=$(written_bytes)
lines_before=$(grep -c "Pesan baru" "$work/server.log" || true)
printf '%-34s' "POST /api/contact ($stored stored)"
wrk_run -t1 -c4 -d"${seconds}s" -s "$here/contact_post.lua" "http://127.0.0.1:$port/api/contact"
sleep 1  # the page cache's write-back of what the run wrote
inserted=$(( $(grep -c "Pesan baru" "$work/server.log") - lines_before ))
if (( inserted > 0 )); then
  grown=$(( $(stat -c %s "$work/data/messages.toon") - size_before ))
  written=$(( $(written_bytes) - written_before ))
  echo "per insert: $(( written / inserted )) bytes written to the disk, a row $(( grown / inserted )) bytes ($inserted inserts)"
fi

count=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["messages"])' \
  < <(exec 3<>"/dev/tcp/127.0.0.1/$port"; printf 'GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3; sed '1,/^\r$/d' <&3))
echo "messages after the run: $count; file $(stat -c %s "$work/data/messages.toon") bytes"
grep -c "Pesan baru" "$work/server.log" | xargs echo "insert log lines:"
