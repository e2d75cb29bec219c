#!/usr/bin/env bash
# The HTTP clients people reach for first, from Debian's packages, against the real server: each
# fetches a small file, a 1 MiB file and /api/health and posts a contact message where it can, and
# must finish without error or timeout with every answer complete. nginx joins as a reverse proxy
# with upstream keep-alive, configured as deploy/nginx-orvane.conf is, and must pass the owner's token
# on. Prints a table of client, version and result; exits 1 when any client failed.
# Usage: client_matrix.sh path/to/orvane
set -uo pipefail

orvane=$(realpath "$1")
[[ -x "$orvane" ]] || { echo "no orvane binary at $1" >&2; exit 2; }
python=/usr/bin/python3  # Debian's own, whatever else is first on PATH

source "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../../bench/lib.sh"

# Everything a client may take, however slow the build under test.
limit=60

# ---- the site and the server -------------------------------------------------------------------
site=$work/site
mkdir -p "$site"
printf 'a small file for the client matrix\n' > "$site/small.txt"
head -c 1048576 /dev/urandom > "$site/one-mib.bin"
printf '{"name":"Matrix","email":"matrix@example.org","subject":"clients","message":"sent by %s"}' client \
  > "$work/contact.json"
small_size=$(stat -c %s "$site/small.txt")
mib_size=$(stat -c %s "$site/one-mib.bin")

# With the owner's token set, as the Debian package sets it; nginx must pass it on.
owner_token=$(head -c 32 /dev/urandom | basenc --base64url -w 0 | tr -d '=')
printf '%s\n' "$owner_token" > "$work/owner-token"

port=$(free_port)
(cd "$site" && PORT=$port ORVANE_OWNER_TOKEN_FILE="$work/owner-token" exec "$orvane" >/dev/null 2>"$work/orvane.log") &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
base=http://127.0.0.1:$port

# ---- results --------------------------------------------------------------------------------------
names=() versions=() results=()
failures=0
problem=""
fail() { problem+="${problem:+; }$*"; }

# Runs one client's check function and records its row.
run_client() {
  local name=$1 version=$2 check=$3
  problem=""
  $check
  names+=("$name") versions+=("$version")
  if [[ -z "$problem" ]]; then
    results+=("ok")
  else
    results+=("FAIL: $problem")
    failures=$((failures + 1))
  fi
}

package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }

# Compares a downloaded file with the original.
same_file() {  # label expected actual
  if ! cmp -s "$2" "$3"; then
    fail "$1: $(stat -c %s "$3" 2>/dev/null || echo no) bytes, not the file's $(stat -c %s "$2")"
  fi
}

is_health() {  # label file
  grep -q '"success":true' "$2" && grep -q '"messages":' "$2" || fail "$1: not the health answer: $(head -c 200 "$2")"
}

is_stored() {  # label file
  grep -q '"success":true' "$2" && grep -q '"id":' "$2" || fail "$1: message not stored: $(head -c 200 "$2")"
}

# ---- ApacheBench: HTTP/1.0, with and without keep-alive ------------------------------------------
# ab_run label expected-length ab-arguments...: 20 requests over 4 connections, all complete and 2xx.
ab_run() {
  local label=$1 length=$2
  shift 2
  local out
  out=$(timeout "$limit" ab -q -s 10 "$@" 2>&1)
  local rc=$?
  [[ $rc -eq 0 ]] || { fail "$label: exit $rc: $(tail -n 2 <<<"$out" | tr '\n' ' ')"; return; }
  grep -Eq '^Complete requests: +20$' <<<"$out" || fail "$label: $(grep -E '^Complete requests' <<<"$out")"
  grep -Eq '^Failed requests: +0$' <<<"$out" || fail "$label: $(grep -A3 -E '^Failed requests' <<<"$out" | tr '\n' ' ')"
  grep -q '^Non-2xx responses' <<<"$out" && fail "$label: $(grep '^Non-2xx' <<<"$out")"
  if [[ $length != any ]]; then
    grep -Eq "^Document Length: +$length bytes$" <<<"$out" || fail "$label: $(grep '^Document Length' <<<"$out")"
  fi
  if [[ " $* " == *" -k "* ]]; then
    grep -Eq '^Keep-Alive requests: +20$' <<<"$out" || fail "$label: $(grep '^Keep-Alive requests' <<<"$out")"
  fi
}

check_ab() {
  local keep=("$@")
  ab_run small "$small_size" "${keep[@]}" -n 20 -c 4 "$base/small.txt"
  ab_run 1MiB "$mib_size" "${keep[@]}" -n 20 -c 4 "$base/one-mib.bin"
  ab_run health any "${keep[@]}" -n 20 -c 4 -l "$base/api/health"
  ab_run contact any "${keep[@]}" -n 20 -c 4 -l -p "$work/contact.json" -T application/json "$base/api/contact"
}

check_ab_keep_alive() { check_ab -k; }

# ---- h2load over HTTP/1.1 -------------------------------------------------------------------------
h2load_run() {  # label expected-data-bytes-or-any h2load-arguments...
  local label=$1 data=$2
  shift 2
  local out
  out=$(timeout "$limit" h2load --h1 -n 20 -c 4 --connection-inactivity-timeout=20 "$@" 2>&1)
  local rc=$?
  [[ $rc -eq 0 ]] || { fail "$label: exit $rc: $(tail -n 2 <<<"$out" | tr '\n' ' ')"; return; }
  grep -q '^requests: 20 total, 20 started, 20 done, 20 succeeded, 0 failed, 0 errored, 0 timeout$' <<<"$out" ||
    fail "$label: $(grep '^requests:' <<<"$out")"
  grep -q '^status codes: 20 2xx, 0 3xx, 0 4xx, 0 5xx$' <<<"$out" || fail "$label: $(grep '^status codes:' <<<"$out")"
  if [[ $data != any ]]; then
    grep -Eq "^traffic: .*\($data\) data$" <<<"$out" || fail "$label: $(grep '^traffic:' <<<"$out"), expected $data data bytes"
  fi
}

check_h2load() {
  h2load_run small $((20 * small_size)) "$base/small.txt"
  h2load_run 1MiB $((20 * mib_size)) "$base/one-mib.bin"
  h2load_run health any "$base/api/health"
  h2load_run contact any -d "$work/contact.json" -H 'Content-Type: application/json' "$base/api/contact"
}

# ---- wget -------------------------------------------------------------------------------------------
check_wget() {
  local dir=$work/wget
  mkdir -p "$dir"
  local opts=(-q --tries=1 --timeout=20)
  timeout "$limit" wget "${opts[@]}" -O "$dir/small" "$base/small.txt" || fail "small: exit $?"
  same_file small "$site/small.txt" "$dir/small"
  timeout "$limit" wget "${opts[@]}" -O "$dir/mib" "$base/one-mib.bin" || fail "1MiB: exit $?"
  same_file 1MiB "$site/one-mib.bin" "$dir/mib"
  timeout "$limit" wget "${opts[@]}" -O "$dir/health" "$base/api/health" || fail "health: exit $?"
  is_health health "$dir/health"
  timeout "$limit" wget "${opts[@]}" -O "$dir/contact" --header='Content-Type: application/json' \
    --post-file="$work/contact.json" "$base/api/contact" || fail "contact: exit $?"
  is_stored contact "$dir/contact"
}

# ---- curl, one connection for all four requests -------------------------------------------------------
check_curl() {
  local version=$1 dir=$work/curl$1
  mkdir -p "$dir"
  local opts=(-sS --fail --max-time "$limit" "--http$version")
  local codes
  codes=$(curl "${opts[@]}" -w '%{http_code} %{num_connects}\n' \
    -o "$dir/small" "$base/small.txt" -o "$dir/mib" "$base/one-mib.bin" -o "$dir/health" "$base/api/health" \
    --next "${opts[@]}" -w '%{http_code} %{num_connects}\n' -H 'Content-Type: application/json' \
    --data-binary "@$work/contact.json" -o "$dir/contact" "$base/api/contact" 2>&1)
  local rc=$?
  [[ $rc -eq 0 ]] || fail "exit $rc: $(tr '\n' ' ' <<<"$codes")"
  [[ $(awk '{print $1}' <<<"$codes" | sort -u) == 200 ]] || fail "statuses: $(tr '\n' ' ' <<<"$codes")"
  same_file small "$site/small.txt" "$dir/small"
  same_file 1MiB "$site/one-mib.bin" "$dir/mib"
  is_health health "$dir/health"
  is_stored contact "$dir/contact"
  # HTTP/1.1 keeps the one connection for all four.
  if [[ $version == 1.1 ]]; then
    [[ $(awk '{s += $2} END {print s}' <<<"$codes") == 1 ]] || fail "connections opened: $(awk '{print $2}' <<<"$codes" | tr '\n' ' ')"
  fi
}
check_curl10() { check_curl 1.0; }
check_curl11() { check_curl 1.1; }

# ---- Python's http.client on one kept-alive connection ----------------------------------------------
check_python() {
  local out
  out=$(timeout "$limit" "$python" -I - "$port" "$site" "$work/contact.json" 2>&1 <<'PY'
import http.client, json, sys
port, site, contact = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
problems = []
def fetch(method, path, body=None, headers={}):
    conn.request(method, path, body=body, headers=headers)
    res = conn.getresponse()
    data = res.read()
    if res.status != 200:
        problems.append(f"{path}: status {res.status}")
    return data
conn.connect()
sock = conn.sock
for name in ("small.txt", "one-mib.bin"):
    want = open(f"{site}/{name}", "rb").read()
    got = fetch("GET", "/" + name)
    if got != want:
        problems.append(f"{name}: {len(got)} bytes, not the file's {len(want)}")
health = json.loads(fetch("GET", "/api/health"))
if not health.get("success"):
    problems.append(f"health: {health}")
stored = json.loads(fetch("POST", "/api/contact", open(contact, "rb").read(), {"Content-Type": "application/json"}))
if not stored.get("success") or "id" not in (stored.get("data") or {}):
    problems.append(f"contact: {stored}")
if conn.sock is not sock:
    problems.append("the connection was not kept alive")
print("; ".join(problems))
sys.exit(1 if problems else 0)
PY
)
  local rc=$?
  [[ $rc -eq 0 ]] || fail "exit $rc: $(tail -n 3 <<<"$out" | tr '\n' ' ')"
}

# ---- nginx in front, upstream keep-alive as deploy/nginx-orvane.conf sets it -------------------------
nginx_port=""
start_nginx() {
  local dir=$work/nginx
  mkdir -p "$dir/tmp"
  # nginx's workers may run as another user when started as root: let them reach their files.
  chmod 0755 "$work" && chmod 0777 "$dir/tmp"
  nginx_port=$(free_port)
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  upstream orvane {
    server 127.0.0.1:$port;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://orvane;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_read_timeout 30s;
    }
    location = /api/tools/speedtest {
      proxy_pass http://orvane;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_buffering off;
    }
    location ^~ /data/ {
      return 404;
    }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' >/dev/null 2>"$dir/stderr" &
  pids+=($!)
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nginx did not start: $(cat "$dir/stderr" "$dir/error.log" 2>/dev/null | tail -n 3 | tr '\n' ' ')"
  return 1
}

check_nginx() {
  start_nginx || return
  local dir=$work/via-nginx proxy=http://127.0.0.1:$nginx_port
  mkdir -p "$dir"
  local before
  before=$(wc -l < "$work/orvane.log")
  local round codes rc
  for round in 1 2 3; do
    codes=$(curl -sS --fail --max-time "$limit" -w '%{http_code}\n' \
      -o "$dir/small" "$proxy/small.txt" -o "$dir/mib" "$proxy/one-mib.bin" -o "$dir/health" "$proxy/api/health" \
      -o "$dir/speed" "$proxy/api/tools/speedtest" \
      --next -sS --fail --max-time "$limit" -w '%{http_code}\n' -H 'Content-Type: application/json' \
      --data-binary "@$work/contact.json" -o "$dir/contact" "$proxy/api/contact" 2>&1)
    rc=$?
    [[ $rc -eq 0 ]] || fail "round $round: exit $rc: $(tr '\n' ' ' <<<"$codes")"
    [[ $(sort -u <<<"$codes") == 200 ]] || fail "round $round statuses: $(tr '\n' ' ' <<<"$codes")"
    same_file "small (round $round)" "$site/small.txt" "$dir/small"
    same_file "1MiB (round $round)" "$site/one-mib.bin" "$dir/mib"
    [[ $(stat -c %s "$dir/speed") == 10485760 ]] || fail "speed test (round $round): $(stat -c %s "$dir/speed") bytes"
    is_health "health (round $round)" "$dir/health"
    is_stored "contact (round $round)" "$dir/contact"
  done
  # The owner's token reaches the server through nginx, which passes the Authorization field on.
  local owner
  owner=$(curl -sS --max-time "$limit" -w '%{http_code}' -o /dev/null -H "Authorization: Bearer $owner_token" \
    "$proxy/api/messages")
  [[ $owner == 200 ]] || fail "the owner's token through nginx: $owner"
  owner=$(curl -sS --max-time "$limit" -w '%{http_code}' -o /dev/null "$proxy/api/stats")
  [[ $owner == 401 ]] || fail "no token through nginx: $owner"
  # nginx keeps its upstream connections: fifteen requests must not have needed fifteen of them.
  local ports
  ports=$(tail -n +"$((before + 1))" "$work/orvane.log" | grep -oE '^[0-9/]+ [0-9:]+ \[[A-Z]+\] [^ ]+ 127\.0\.0\.1:[0-9]+ ' |
    awk '{print $5}' | sort -u | wc -l)
  ((ports < 15)) || fail "nginx opened $ports upstream connections for 15 requests"
}

# ---- the matrix ----------------------------------------------------------------------------------
run_client "ab (HTTP/1.0)" "$(package_version apache2-utils)" check_ab
run_client "ab -k (HTTP/1.0 keep-alive)" "$(package_version apache2-utils)" check_ab_keep_alive
run_client "h2load --h1" "$(package_version nghttp2-client)" check_h2load
run_client "wget" "$(package_version wget)" check_wget
run_client "curl --http1.0" "$(package_version curl)" check_curl10
run_client "curl --http1.1" "$(package_version curl)" check_curl11
run_client "python3 http.client" "$(package_version python3)" check_python
run_client "nginx proxy (keepalive 16) + curl" "$(package_version nginx-light)" check_nginx

if ! kill -0 "$server_pid" 2>/dev/null; then
  names+=("orvane") versions+=("-") results+=("FAIL: the server is gone")
  failures=$((failures + 1))
fi
if grep -Eq 'ERROR: AddressSanitizer|runtime error:|LeakSanitizer' "$work/orvane.log"; then
  names+=("orvane") versions+=("-") results+=("FAIL: sanitizer report in the log")
  failures=$((failures + 1))
  grep -E -A20 'ERROR: AddressSanitizer|runtime error:' "$work/orvane.log" | head -n 60
fi

printf '| %s | %s | %s |\n' client version result '---' '---' '---'
for i in "${!names[@]}"; do
  printf '| %s | %s | %s |\n' "${names[$i]}" "${versions[$i]}" "${results[$i]}"
done
if ((failures > 0)); then
  echo "--- the server's log, last lines"
  tail -n 40 "$work/orvane.log"
  [[ -s "$work/nginx/error.log" ]] && { echo "--- nginx's error log"; tail -n 20 "$work/nginx/error.log"; }
fi
((failures == 0))
