#!/usr/bin/env bash
# Memory held for answers that cannot move: CONNECTIONS connections of STREAMS speed tests each
# (GET /api/tools/speedtest) from clients that never let them through, against orvane on loopback.
# Over HTTP/2 the streams' initial window is set (SETTINGS_INITIAL_WINDOW_SIZE) to 0, to 1 byte and
# to 65,535 bytes, and no WINDOW_UPDATE is ever sent; over HTTP/1.1 the requests are pipelined on a
# socket that is never read. Prints orvane's resident memory at start, the most it held above that
# while the clients held on, what it still held above it after they closed (waiting up to 10 s for it
# to come within 16 MiB), and how many connections were sent GOAWAY with which codes.
# Usage: bench/stalled_answers.sh [path/to/orvane] [connections] [streams] [seconds held]
set -euo pipefail

orvane=$(realpath "${1:-build/orvane}")
connections=${2:-100}
streams=${3:-100}
seconds=${4:-8}
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
for tool in openssl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mkdir -p "$work/site/data"
echo '<!doctype html><title>home</title>' > "$work/site/index.html"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
chmod 600 "$work/key.pem"

cat > "$work/stall.py" <<'PY'
import select, socket, ssl, struct, sys, time
import hpack

port, authority, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
connections, streams, mode, window, seconds = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7]), float(sys.argv[8])

def rss():
    for line in open('/proc/%d/status' % pid):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) / 1024.0

def frame(kind, flags, sid, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([kind, flags]) + struct.pack('>I', sid) + payload

idle = rss()
conns, bufs, acked, goaways = [], {}, set(), {}
for _ in range(connections):
    if mode == 'h2':
        context = ssl.create_default_context(cafile=authority)
        context.set_alpn_protocols(['h2'])
        c = context.wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=30), server_hostname='localhost')
        enc = hpack.Encoder()
        out = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0, struct.pack('>HI', 4, window))
        for k in range(streams):
            block = enc.encode([(':method', 'GET'), (':scheme', 'https'), (':authority', 'localhost'), (':path', '/api/tools/speedtest')])
            out += frame(1, 5, 1 + 2 * k, block)
        c.sendall(out)
    else:
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(('127.0.0.1', port))
        c.sendall(b'GET /api/tools/speedtest HTTP/1.1\r\nHost: x\r\n\r\n' * streams)
    conns.append(c)
    bufs[c] = b''
peak = idle
end = time.monotonic() + seconds
while time.monotonic() < end:
    if mode == 'h2':
        ready, _, _ = select.select(conns, [], [], 0.2)
        for c in ready:
            try:
                data = c.recv(65536)
            except (OSError, ssl.SSLError):
                data = b''
            if not data:
                conns.remove(c)
                continue
            bufs[c] += data
            while len(bufs[c]) >= 9 and len(bufs[c]) >= 9 + int.from_bytes(bufs[c][:3], 'big'):
                length, kind = int.from_bytes(bufs[c][:3], 'big'), bufs[c][3]
                payload, bufs[c] = bufs[c][9:9 + length], bufs[c][9 + length:]
                if kind == 7:
                    goaways[c] = int.from_bytes(payload[4:8], 'big')
            if c not in acked:
                acked.add(c)
                c.sendall(frame(4, 1, 0))
    else:
        time.sleep(0.2)
    peak = max(peak, rss())
for c in list(bufs):
    c.close()
after = rss()
deadline = time.monotonic() + 10
while time.monotonic() < deadline and after - idle > 16:
    time.sleep(0.2)
    after = rss()
print('start %3.0f MiB   held %4.0f MiB more   after closing %3.0f MiB more   GOAWAY %d %s'
      % (idle, peak - idle, after - idle, len(goaways), sorted(set(goaways.values()))))
PY

port=$(free_port)
https_port=$(free_port)
(cd "$work/site" && PORT=$port ORVANE_TLS_CERT="$work/cert.pem" ORVANE_TLS_KEY="$work/key.pem" \
  ORVANE_HTTPS_PORT=$https_port ORVANE_HTTP_REDIRECT=off exec "$orvane" >/dev/null 2>&1) &
pid=$!
pids+=("$pid")
wait_listening "$https_port"
sleep 0.3

for window in 0 1 65535; do
  printf 'h2, %d x %d, window %5d:  ' "$connections" "$streams" "$window"
  /usr/bin/python3 "$work/stall.py" "$https_port" "$work/cert.pem" "$pid" "$connections" "$streams" h2 "$window" "$seconds"
done
printf 'HTTP/1.1, %d x %d, never read: ' "$connections" "$streams"
/usr/bin/python3 "$work/stall.py" "$port" "$work/cert.pem" "$pid" "$connections" "$streams" h1 0 "$seconds"
