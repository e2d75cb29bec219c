#!/usr/bin/env bash
# What a page view costs the disk: for logs of 1,000,000 and 3,000,000 views (files as the server
# writes them, from orvane_pageviews_gen), the bytes the server wrote (write_bytes of /proc/PID/io)
# under a trickle of 1 and of 10 views a second and under a wrk flood on a 2 KiB file, beside the
# bytes of the new rows themselves; the longest time a trickle view took to reach the file and the
# time the flood's last view took; the start time (and its processor time); the flood's request rate
# (an empty log gives the rate to compare with).
# Usage: bench/pageviews_disk.sh [build dir] [trickle seconds] [flood seconds] [connections] [wrk threads]
#   Defaults: build-test, 60, 20, 50, 2. VIEWS="0 1000000 3000000" picks the logs (0: the empty log,
#   flood only); DATA_DIR=/some/mount puts the data directory there (a loop-mounted ext4 or XFS, for
#   instance); CACHE_DIR keeps the generated files between runs.
set -euo pipefail

build=${1:-build-test}
trickle_s=${2:-60}
flood_s=${3:-20}
connections=${4:-50}
wrk_threads=${5:-2}
sizes=${VIEWS:-0 1000000 3000000}
orvane=$(realpath "$build/orvane")
gen=$(realpath "$build/bench/orvane_pageviews_gen")
for tool in "$orvane" "$gen"; do [[ -x "$tool" ]] || { echo "missing $tool (build the targets orvane and orvane_pageviews_gen)" >&2; exit 1; }; done
for tool in wrk python3; do command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }; done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

page_view_site
file="$data/pageviews.toon"

# The count in the file's header.
file_count() {
  local c
  c=$(head -c 64 "$file" 2>/dev/null | sed -n 's/^views\[#\([0-9]*\)\].*/\1/p') || true
  echo "${c:-0}"
}
file_size() { stat -c %s "$file" 2>/dev/null || echo 0; }

# Sends RATE views a second for SECONDS to the port, each to its own path, and polls the file's
# header meanwhile; prints "VIEWS MAX_SECONDS_UNTIL_IN_FILE" once the last view is in the file.
trickle() {
  python3 - "$1" "$2" "$3" "$file" <<'PY'
import http.client, re, sys, threading, time
port, rate, seconds, path = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
def count():
    try:
        with open(path, "rb") as f:
            m = re.match(rb"views\[#(\d+)\]", f.read(64))
            return int(m.group(1)) if m else -1
    except OSError:
        return -1
base = count()
sent = []  # the time each view was answered
seen = {}  # views in the file -> first time seen
stop = threading.Event()
def poll():
    last = base
    while not stop.is_set():
        c = count()
        if c > last:
            seen[c] = time.monotonic()
            last = c
        time.sleep(0.01)
poller = threading.Thread(target=poll)
poller.start()
conn = http.client.HTTPConnection("127.0.0.1", port)
start = time.monotonic()
n = int(rate * seconds)
for i in range(n):
    due = start + i / rate
    time.sleep(max(0.0, due - time.monotonic()))
    conn.request("GET", "/trickle/%d" % i)
    conn.getresponse().read()
    sent.append(time.monotonic())
deadline = time.monotonic() + 30
while max(seen, default=base) < base + n and time.monotonic() < deadline:
    time.sleep(0.01)
stop.set()
poller.join()
lag = 0.0
counts = sorted(seen)
for i, t in enumerate(sent):
    reached = [seen[c] for c in counts if c >= base + i + 1]
    lag = max(lag, (reached[0] - t) if reached else float("inf"))
print(n, "%.2f" % lag)
PY
}

row_mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }
printf '%-9s %-14s %7s %9s %7s %11s %12s %9s %8s %9s %8s\n' views traffic start_s start_cpu views written_MiB per_view_KiB rows_MiB "MiB/row" in_file_s req/s
for views in $sizes; do
  page_view_log "$views" "$gen"
  port=$(free_port)
  # The log goes through a pipe, so that write_bytes counts the server's data files, not its log.
  (cd "$site" && PORT=$port exec "$orvane" > >(exec cat > "$work/log-$views") 2>&1) &
  pid=$!
  pids+=("$pid")
  start_s=$(wait_port "$port")
  # Processor time of the start (user and system), which other work on the machine does not stretch.
  start_cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat")
  report() {  # traffic, views, bytes written, row bytes, seconds until in file, req/s
    printf '%-9s %-14s %7s %9s %7s %11s %12s %9s %8s %9s %8s\n' "$views" "$1" "$start_s" "$start_cpu" "$2" "$(row_mib "$3")" \
      "$(awk -v b="$3" -v n="$2" 'BEGIN { printf "%.1f", n ? b / n / 1024 : 0 }')" "$(row_mib "$4")" \
      "$(awk -v b="$3" -v r="$4" 'BEGIN { printf "%.2f", r ? b / r : 0 }')" "$5" "$6"
  }
  if [[ "$views" != 0 ]]; then
    for rate in 1 10; do
      sleep 2  # the writer's rest after the previous phase
      size_before=$(file_size)
      before=$(write_bytes "$pid")
      read -r sent lag < <(trickle "$port" "$rate" "$trickle_s")
      after=$(write_bytes "$pid")
      report "$rate/s ${trickle_s}s" "$sent" $((after - before)) $(($(file_size) - size_before)) "$lag" -
    done
  fi
  wrk -t"$wrk_threads" -c"$connections" -d2s "http://127.0.0.1:$port/2k.html" >/dev/null  # warm-up
  sleep 2
  count_before=$(file_count)
  size_before=$(file_size)
  before=$(write_bytes "$pid")
  rps=$(wrk -t"$wrk_threads" -c"$connections" -d"${flood_s}s" "http://127.0.0.1:$port/2k.html" |
        awk '/^Requests\/sec:/ { printf "%.0f", $2 }')
  in_file=$(seconds_until_in_file "$port")
  after=$(write_bytes "$pid")
  flood_views=$(($(file_count) - count_before))
  report "flood ${flood_s}s" "$flood_views" $((after - before)) $(($(file_size) - size_before)) "$in_file" "$rps"
  kill -TERM "$pid"
  code=0
  wait "$pid" || code=$?
  [[ "$code" == 0 ]] || { echo "orvane exited with status $code" >&2; tail -5 "$work/log-$views" >&2; }
done
