#!/usr/bin/env bash
# Lighthouse (npm lighthouse 12.2.3, fetched by npx on first use) on Debian's chromium against every
# demo page, served by orvane from a copy of www/ with a few stored messages and page views, with
# the settings of the environment (ORVANE_COMPRESSION=on, say). Prints the four category scores of
# each page and whether text compression passed; the reports stay in $OUT (default /tmp/lighthouse).
# Not part of make test: it needs a few minutes and a quiet machine.
# Usage: bench/lighthouse.sh [path/to/orvane] [desktop|mobile]   (WWW=dir serves another copy of the site)
# OWNER=1 runs the server with an owner's token and Lighthouse with it as the Bearer field, so that
# the owner's pages are measured as their owner sees them (the inbox with a message in each folder).
set -euo pipefail

orvane=$(realpath "${1:-build/orvane}")
form=${2:-mobile}
out=${OUT:-/tmp/lighthouse}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ -x "$orvane" ]] || { echo "no orvane binary at $orvane" >&2; exit 1; }
chrome=$(command -v chromium) || { echo "chromium is missing (scripts/install-deps)" >&2; exit 1; }

source "$root/bench/lib.sh"

site="$work/site"
cp -r "${WWW:-$root/www}" "$site"
rm -rf "$site/data"
port=$(free_port)
owner_env=()
headers=()
if [[ -n "${OWNER:-}" ]]; then
  token=lighthouse-owner-token-0123456789abcdef
  printf '%s\n' "$token" > "$work/owner-token"
  chmod 600 "$work/owner-token"
  owner_env=(ORVANE_OWNER_TOKEN_FILE="$work/owner-token" ORVANE_CONTACT_HONEYPOT=website)
  headers=(--extra-headers="{\"Authorization\":\"Bearer $token\"}")
fi
(cd "$site" && exec env PORT=$port "${owner_env[@]}" "$orvane" >/dev/null 2>&1) &
pids+=("$!")
wait_listening "$port"
for i in 1 2 3; do
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"name\":\"Visitor $i\",\"email\":\"v$i@example.org\",\"message\":\"Hello number $i\"}" \
    "http://127.0.0.1:$port/api/contact"
done
if [[ -n "${OWNER:-}" ]]; then
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d '{"name":"Robot","email":"r@example.org","message":"Buy now","website":"x"}' "http://127.0.0.1:$port/api/contact"
  curl -s -o /dev/null -X PATCH -H "Authorization: Bearer $token" -d '{"folder":"archive","read":true}' \
    "http://127.0.0.1:$port/api/messages/1"
fi
for page in / /tools.html /contact.html /stats.html; do
  curl -s -o /dev/null -A "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36" \
    "http://127.0.0.1:$port$page"
done

mkdir -p "$out"
preset=()
[[ "$form" == desktop ]] && preset=(--preset=desktop)
printf '%-18s %11s %13s %14s %5s  %s\n' page performance accessibility best-practices seo "text compression"
for page in index.html contact.html messages.html tools.html speedtest.html stats.html; do
  report="$out/${page%.html}-$form.json"
  CHROME_PATH=$chrome npx --yes lighthouse@12.2.3 "http://127.0.0.1:$port/$page" "${preset[@]}" \
    --quiet --output=json --output-path="$report" "${headers[@]}" \
    --chrome-flags="--headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage --disable-background-networking --disable-extensions --no-first-run" \
    >/dev/null 2>"$work/lighthouse.err" || { cat "$work/lighthouse.err" >&2; exit 1; }
  node -e '
    const r = require(process.argv[1]);
    const c = r.categories, score = (k) => Math.round(c[k].score * 100);
    const text = r.audits["uses-text-compression"];
    const extra = ["cumulative-layout-shift", "total-blocking-time"].map((k) => `${k} ${r.audits[k].displayValue}`).join(", ");
    console.log(`${process.argv[2].padEnd(18)} ${String(score("performance")).padStart(11)} ${String(score("accessibility")).padStart(13)} ` +
      `${String(score("best-practices")).padStart(14)} ${String(score("seo")).padStart(5)}  ${text.score === 1 ? "passed" : "FAILED"} (${extra})`);
  ' "$report" "$page"
done
