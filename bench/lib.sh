# Shared by the benchmark scripts: a scratch directory removed at exit together with every process
# whose id was added to `pids`, and a free loopback port.
# shellcheck shell=bash

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port nothing listens on at the moment, taken below the kernel's range for outgoing connections:
# a port in that range can be given to some connection's local end between this check and the bind.
free_port() {
  local port low=32768
  read -r low _ < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || low=32768
  ((low > 12000)) || low=32768
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Waits (up to a minute) until something accepts on the loopback port.
wait_listening() {
  for _ in $(seq 6000); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nothing answers on port $1" >&2; exit 1
}

# CPU time (user and system, in clock ticks) used so far by the processes.
cpu_ticks() { local sum=0 pid; for pid in "$@"; do sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done; echo "$sum"; }

# Runs nginx in the foreground, serving the directory on the loopback port with sendfile and no
# access log, with the given number of worker processes (each core's worth by default) and any
# further lines for its server block (a TLS port, say); its process id goes into nginx_pid and
# pids. Its files live in $work/nginx.
start_nginx() {
  local root=$1 port=$2 workers=${3:-$(nproc)} extra=${4:-} dir="$work/nginx"
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  include /etc/nginx/mime.types;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port;
    root $root;
$extra
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >/dev/null 2>"$dir/stderr" &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# Prints the seconds (with fractions) until something accepts on the loopback port; ends the script
# when nothing does within 100 s.
wait_port() {
  local start=$EPOCHREALTIME
  for _ in $(seq 20000); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
      return 0
    fi
    sleep 0.005
  done
  echo "nothing answers on port $1" >&2; exit 1
}

# Bytes the process has had written to storage so far (/proc/PID/io).
write_bytes() { awk '$1 == "write_bytes:" { print $2 }' "/proc/$1/io"; }

# The page-view benchmarks' site: $work/site with a 2 KiB page and its data directory at DATA_DIR (a
# mount of another file system, for instance) or in $work. Sets site and data.
page_view_site() {
  site="$work/site"
  data=${DATA_DIR:-$work/data}
  mkdir -p "$site" "$data"
  [[ "$data" == "$site/data" ]] || ln -s "$data" "$site/data"
  head -c 2048 /dev/zero | tr '\0' 'x' > "$site/2k.html"
}

# Empties the data directory and puts in it a page-view file of N views (none for 0) as the server
# writes it, from the generator GEN, kept in CACHE_DIR (or $work) between runs, and read once so that
# it is in the page cache as after a restart.
page_view_log() {
  local views=$1 gen=$2 sample
  rm -rf "${data:?}"/* "${data:?}"/.[!.]* 2>/dev/null || true
  [[ "$views" == 0 ]] && return 0
  sample="${CACHE_DIR:-$work}/views-$views.toon"
  [[ -f "$sample" ]] || "$gen" "$views" "$sample"
  cp "$sample" "$data/pageviews.toon"
  sync "$data/pageviews.toon"
  cat "$data/pageviews.toon" > /dev/null
}

# Records one last view, /flood-ended, on the port and prints the seconds until the page-view file
# ends with it ("never" after 60 s): once it is there, so is every view before it.
seconds_until_in_file() {
  local port=$1 ended=$EPOCHREALTIME
  curl -s -o /dev/null "http://127.0.0.1:$port/flood-ended"
  for _ in $(seq 6000); do
    if tail -c 300 "$data/pageviews.toon" 2>/dev/null | grep -q '/flood-ended,'; then
      awk -v a="$ended" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'
      return 0
    fi
    sleep 0.01
  done
  echo never
}

# "REQUESTS_PER_SECOND CPU_MICROSECONDS_PER_REQUEST" of one wrk run (2 threads, $connections
# connections, $seconds s) on the URL, counting the processor time of the processes given after it.
# Further wrk arguments (a header, say) go in the array wrk_extra.
wrk_run() {
  local url=$1 before after out
  shift
  before=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" "${wrk_extra[@]}" "$url")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.1f\n", rps, ticks / hz * 1e6 / n }'
}
wrk_extra=()

# The same over HTTP/2 with h2load: ten connections of ten streams each, one client thread.
h2load_run() {
  local url=$1 before after out
  shift
  before=$(cpu_ticks "$@")
  out=$(h2load -D "$seconds" -c 10 -m 10 -t 1 "$url")
  after=$(cpu_ticks "$@")
  echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /^finished in/ { rps = $4 } /^requests:/ { n = $8 }
    END { printf "%.0f %.1f\n", rps, ticks / hz * 1e6 / n }'
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The median download speed of the URL in MB/s (10^6 bytes/s) over the given number of curl
# downloads, after one warm-up; certificates are not checked (a test certificate on loopback).
median_mbps() {
  local url=$1 runs=$2 speeds=()
  curl -sk -o /dev/null "$url"
  for _ in $(seq "$runs"); do
    speeds+=("$(curl -sk -o /dev/null -w '%{speed_download}' "$url")")
  done
  printf '%s\n' "${speeds[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] / 1e6 }'
}

# wrk (or the runner turn_runner names, h2load_run say) on the two URLs, orvane's and nginx's,
# taking turns for $rounds rounds after a warm-up each, so
# that a busy machine hurts both alike; prints each round and the medians of requests per second and
# processor time per request, under the label. Counts $orvane_pid for orvane and the processes of
# the array nginx_all for nginx.
take_turns() {
  local label=$1 orvane_url=$2 nginx_url=$3 runner=${turn_runner:-wrk_run} round rps cpu
  seconds=1 "$runner" "$orvane_url" "$orvane_pid" >/dev/null
  seconds=1 "$runner" "$nginx_url" "${nginx_all[@]}" >/dev/null
  : > "$work/orvane-$label"; : > "$work/nginx-$label"
  for round in $(seq "$rounds"); do
    read -r rps cpu < <("$runner" "$orvane_url" "$orvane_pid")
    echo "$rps $cpu" >> "$work/orvane-$label"
    printf '%-9s round %d  orvane %7s req/s %6s us CPU/req' "$label" "$round" "$rps" "$cpu"
    read -r rps cpu < <("$runner" "$nginx_url" "${nginx_all[@]}")
    echo "$rps $cpu" >> "$work/nginx-$label"
    printf '   nginx %7s req/s %6s us CPU/req\n' "$rps" "$cpu"
  done
  printf '%-9s medians: orvane %s req/s %s us CPU/req, nginx %s req/s %s us CPU/req\n' "$label" \
    "$(cut -d' ' -f1 "$work/orvane-$label" | median)" "$(cut -d' ' -f2 "$work/orvane-$label" | median)" \
    "$(cut -d' ' -f1 "$work/nginx-$label" | median)" "$(cut -d' ' -f2 "$work/nginx-$label" | median)"
}
