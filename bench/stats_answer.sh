#!/usr/bin/env bash
# /api/stats with a long page-view log: orvane started on a log of $VIEWS views (default 3,000,000)
# spread over $DAYS days (default 400), then asked for its statistics $ASKS times (default 200) for
# each period of $PERIODS (default "30d 12m"), one request at a time. Reports the start time, the resident memory, and the server's own time per answer, read from
# its access lines (the time between the request's arrival and the end of its answer).
# Usage: bench/stats_answer.sh [path/to/orvane]
set -euo pipefail

orvane=${1:-build/orvane}
views=${VIEWS:-3000000}
asks=${ASKS:-200}
days=${DAYS:-400}
periods=${PERIODS:-30d 12m}
orvane=$(realpath "$orvane")
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

site="$work/site"
mkdir -p "$site/data" "$site/blog"
for i in $(seq 0 199); do echo "post $i" > "$site/blog/post-$i.html"; done

# 200 pages, most views on a few; one view in five a scanner's probe of 2,000 paths that do not
# exist; 50,000 addresses, some IPv6; user agents of people, crawlers and tools; local time stamps.
python3 - "$site/data/pageviews.toon" "$views" "$days" <<'PY'
import random, sys, time
path, count, days = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
agents = [
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
    "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "curl/8.5.0",
    "",
]
rng = random.Random(7)
now = int(time.time())
start = now - days * 86400
offset = time.strftime("%z")
offset = offset[:3] + ":" + offset[3:]
with open(path, "w") as out:
    out.write("views[#%d]{path,ip,user_agent,timestamp}:" % count)
    for i in range(count):
        r = rng.random()
        if r < 0.2:
            p = "/wp-content/plugins/probe-%d.php" % rng.randrange(2000)
        elif r < 0.45:
            p = "/css/site.css"  # a browser fetches the page's files: a person, not a robot
        else:
            p = "/blog/post-%d.html" % min(rng.randrange(200), rng.randrange(200))
        n = rng.randrange(50000)
        ip = "[2001:db8::%x]:%d" % (n, 1024 + i % 60000) if n % 10 == 0 else "198.51.%d.%d:%d" % (n // 256 % 256, n % 256, 1024 + i % 60000)
        when = start + i * (days * 86400) // count
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(when)) + offset
        out.write('\n  %s,"%s","%s","%s"' % (p, ip, agents[i % len(agents)], stamp))
PY
echo "log: $views views, $(du -m "$site/data/pageviews.toon" | cut -f1) MB" >&2

port=$(free_port)
(cd "$site" && PORT=$port exec "$orvane" 2>"$work/server.log" >/dev/null) &
pid=$!
pids+=("$pid")
began=$EPOCHREALTIME
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.01
done
awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN { printf "start to listening: %.3f s\n", b - a }' >&2
echo "RSS after start: $(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status") MiB" >&2

for period in $periods; do
  lines_before=$(grep -ac '\] /api/stats' "$work/server.log" || true)
  curl -s "http://127.0.0.1:$port/api/stats?period=$period" > "$work/answer.json"
  head -c 200 "$work/answer.json" >&2; echo " ..." >&2
  for _ in $(seq "$asks"); do curl -s -o /dev/null "http://127.0.0.1:$port/api/stats?period=$period"; done
  echo "RSS after $asks answers ($period): $(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status") MiB" >&2

  # Access lines end in the elapsed time: "1.504ms", "850µs" or "1.2s"; in milliseconds, in order.
  grep -a '\] /api/stats' "$work/server.log" | tail -n +"$((lines_before + 1))" | awk '{ print $NF }' | awk '
    { v = $1
      if (v ~ /µs$/) { sub(/µs$/, "", v); v /= 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); v += 0 }
      else if (v ~ /ns$/) { sub(/ns$/, "", v); v /= 1e6 }
      else { sub(/s$/, "", v); v *= 1000 }
      print v }' > "$work/times"
  first=$(head -1 "$work/times")
  sort -g "$work/times" | awk -v first="$first" -v period="$period" '
    { t[NR] = $1 }
    END {
      printf "period %s: server time per answer over %d answers: first %.3f ms, median %.3f ms, 90th percentile %.3f ms, max %.3f ms\n",
        period, NR, first, t[int(NR / 2) + 1], t[int(NR * 0.9)], t[NR]
    }'
done
