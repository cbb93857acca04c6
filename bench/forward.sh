#!/usr/bin/env bash
# Forwarding throughput: wrk against GET /services/<SID>/x through the server
# and, in the same run, through nginx as a reverse proxy (upstream keep-alive
# on) to the same small loopback service (nginx serving a 1 KiB file).
# Bounded: two wrk runs of DURATION seconds each. Loopback only.
# Usage: bench/forward.sh [DURATION] [CONNECTIONS] [CORES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duration="${1:-10}"
conns="${2:-64}"
cores="${3:-4}"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"$root/scripts/setup" --release >/dev/null

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
cpus="0-$((cores - 1))"

# The upstream service and the reference proxy, one nginx with two servers.
head -c 1024 /dev/zero | tr '\0' 'x' > "$work/x"
cat > "$work/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream service { server 127.0.0.1:8081; keepalive 64; }
  server { listen 127.0.0.1:8081; root $work; location / { try_files /x =404; } }
  server {
    listen 127.0.0.1:8082;
    location / { proxy_pass http://service; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
taskset -c "$cpus" "$nginx" -c "$work/nginx.conf" -p "$work"

mkdir "$work/ym"
(cd "$work/ym" && exec taskset -c "$cpus" "$root/build-release/yardmaster" >/dev/null 2>&1) &
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/services && break; sleep 0.05; done
sid=11111111-2222-4333-8444-555555555555
sqlite3 "$work/ym/dump.db" "INSERT INTO services (created_at, updated_at, sname, sid, ndevs, addr) VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'bench', '$sid', 0, '127.0.0.1:8081')"

run() { # url -> "requests/s p99-ms"
  wrk -t "$cores" -c "$conns" -d "${duration}s" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } p99 = v }
    END { printf "%s %s\n", rps, p99 }'
}
read -r ours_rps ours_p99 < <(run "http://127.0.0.1:3000/services/$sid/x")
read -r ref_rps ref_p99 < <(run "http://127.0.0.1:8082/x")
printf '%-28s %12s %12s %8s\n' scenario ours nginx ratio
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-28s %12s %12s %8s\n' "forward requests/s" "$ours_rps" "$ref_rps" "$(ratio "$ours_rps" "$ref_rps")"
printf '%-28s %12s %12s %8s\n' "forward p99 latency (ms)" "$ours_p99" "$ref_p99" "$(ratio "$ours_p99" "$ref_p99")"
