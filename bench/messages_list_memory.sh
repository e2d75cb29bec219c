#!/usr/bin/env bash
# The memory one GET /api/messages costs the server with a large store: the resident size above the
# idle server's, sampled every 10 ms while curl reads the whole answer at full speed and then at a
# slow reader's pace (RATE, 20M a second unless set), against the answer's size.
# Usage: bench/messages_list_memory.sh [path/to/orvane] [messages] [bytes per message text]
set -euo pipefail

orvane=${1:-build/orvane}
count=${2:-100000}
text=${3:-1500}
rate=${RATE:-20M}
orvane=$(realpath "$orvane")
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mkdir -p "$work/data"
python3 - "$work/data/messages.toon" "$count" "$text" <<'PY'
import sys
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = ("Hello, I would like to ask about item " * (size // 38 + 1))[:size].strip()
with open(path, "w") as out:
    out.write("messages[#%d]{id,name,email,subject,message,created_at}:" % count)
    for i in range(1, count + 1):
        out.write('\n  %d,Visitor %d,visitor%d@example.com,Question,"%s","2025-01-02T03:04:05+07:00"' % (i, i, i, body))
PY

port=$(free_port)
(cd "$work" && PORT=$port exec "$orvane" 2>"$work/server.log") &
pid=$!
pids+=("$pid")
wait_listening "$port"
grep -q "Loaded $count message(s)" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }
rss() { awk '/^VmRSS:/ { print $2 * 1024 }' "/proc/$pid/status"; }
echo "messages file: $(stat -c %s "$work/data/messages.toon") bytes, $count messages"

# One GET with curl's options; prints the answer's size and the largest resident size above idle.
measure() {
  local label=$1; shift
  sleep 1
  local idle peak=0 now
  idle=$(rss)
  curl -s -o "$work/answer" "$@" "http://127.0.0.1:$port/api/messages" &
  local client=$!
  while kill -0 "$client" 2>/dev/null; do
    now=$(rss)
    (( now > peak )) && peak=$now
    sleep 0.01
  done
  wait "$client"
  local size
  size=$(stat -c %s "$work/answer")
  awk -v label="$label" -v size="$size" -v peak="$peak" -v idle="$idle" 'BEGIN {
    mib = 1048576
    printf "%-24s answer %6.1f MiB, peak %6.1f MiB above idle (%6.1f MiB idle), bound answer/4 + 16 MiB = %6.1f MiB\n",
      label, size / mib, (peak - idle) / mib, idle / mib, size / 4 / mib + 16 }'
}
measure "full speed"
measure "reader at $rate/s" --limit-rate "$rate"
