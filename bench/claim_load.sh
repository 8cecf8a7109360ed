#!/usr/bin/env bash
# The extension's upload claim/report loop against the real optimised kelo-erp
# on loopback, for libraries of realistic products (bench/kelo-make-library,
# every product queued), beside two references measured in the same run: the
# health route of the same server, and a bare handler of our own HTTP server
# (bench/bare_serve.cpp, whose health answer has the same bytes). Prints pairs per second,
# health per second with p50/p99 (idle, and while the loop runs), the ratios,
# and the server's peak resident memory.
#   bench/claim_load.sh [N ...]     library sizes (default 1000 10000)
# Settings: LOAD_BUILD (build folder, default build-rel, configured with
# -DKELO_BENCH=ON), LOAD_PAIRS (claim/report pairs per size, default 2000, at
# most N), LOAD_THREADS (connections, default 4), LOAD_SECONDS (per health
# loop, default 5; each is run three times, alternating with the bare one),
# LOAD_ENQUEUE (1, the default: the seller's enqueue of the products to be
# claimed runs first, as products reach "ready", and its time is printed; 0:
# they stay "ready" as written, so every claim screens its record afresh),
# LOAD_EARLY (1: the loop starts at the first health answer, while the
# records are still decoded behind the start, with no health loops or
# enqueue before it, and prints its pairs in each second; default 0).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LOAD_BUILD:-build-rel}
pairs=${LOAD_PAIRS:-2000}
threads=${LOAD_THREADS:-4}
secs=${LOAD_SECONDS:-5}
enqueue=${LOAD_ENQUEUE:-1}
early=${LOAD_EARLY:-0}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
cmake --build "$build" --target kelo-erp kelo-make-library kelo-claim-load kelo-bare-serve >/dev/null
load="$build/bench/kelo-claim-load"
token=claimloadtoken

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
waithealth() {
  for _ in $(seq 6000); do
    curl -sf "http://127.0.0.1:$1/api/v1/health" >/dev/null && return 0
    sleep 0.1
  done
  echo "no health answer on port $1" >&2
  return 1
}
# The line of the higher health rate of two.
best() {
  if [ -z "$1" ] || awk -v a="$(figure "$2" health)" -v b="$(figure "$1" health)" 'BEGIN {exit !(a > b)}'; then
    echo "$2"
  else
    echo "$1"
  fi
}
figure() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) {sub("/s", "", $(i + 1)); print $(i + 1)}}' <<<"$1"; }

pids=()
dirs=()
status=0
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "${dirs[@]}"' EXIT

bareport=$(freeport)
barefile=$(mktemp)
dirs+=("$barefile")
"$build/bench/kelo-bare-serve" --file "$barefile" --port "$bareport" &
pids+=($!)
waithealth "$bareport"

for n in "${sizes[@]}"; do
  data=$(mktemp -d)
  dirs+=("$data")
  "$build/bench/kelo-make-library" --products "$n" --queued "$n" --owner seller --out "$data"
  cat >"$data/users.json" <<JSON
[{"username":"seller","passwordHash":"","salt":"","isAdmin":false,"token":"$token","createdAt":"2026-01-01T00:00:00Z"}]
JSON
  port=$(freeport)
  "$build/kelo-erp" -data "$data" -addr 127.0.0.1 -port "$port" -frontend "$data" 2>"$data/log" &
  pid=$!
  pids+=($pid)
  waithealth "$port"
  k=$((pairs < n ? pairs : n))
  if [ "$early" = 1 ]; then
    echo "== $n products, $k pairs from the first health answer, $threads connections"
    "$load" --port "$port" --token "$token" --pairs "$k" --threads "$threads" --by-second 1 || status=1
    kill $pid
    wait $pid 2>/dev/null || true
    continue
  fi
  # Alternated three times, the best of each kept: the machine's other load
  # then weighs on both alike.
  bare="" idle=""
  for _ in 1 2 3; do
    bare=$(best "$bare" "$("$load" --port "$bareport" --health "$secs" --threads "$threads")")
    idle=$(best "$idle" "$("$load" --port "$port" --health "$secs" --threads "$threads")")
  done
  queued="(not run)"
  if [ "$enqueue" = 1 ]; then
    queued=$("$load" --port "$port" --token "$token" --enqueue "$k" --threads "$threads") || status=1
  fi
  "$load" --port "$port" --health 86400 --threads 1 >"$data/busy" &
  busy=$!
  loop=$("$load" --port "$port" --token "$token" --pairs "$k" --threads "$threads") || status=1
  kill -INT $busy 2>/dev/null || true
  wait $busy 2>/dev/null || true
  echo "== $n products ($(du -m "$data/products.json" | cut -f1) MB products.json), $k pairs, $threads connections"
  echo "bare handler      $bare"
  echo "health (idle)     $idle   ratio to bare $(awk -v a="$(figure "$idle" health)" -v b="$(figure "$bare" health)" 'BEGIN {printf "%.2f", a / b}')"
  echo "enqueue first     $queued"
  echo "claim/report loop $loop   ratio to health $(awk -v a="$(figure "$loop" pairs)" -v b="$(figure "$idle" health)" 'BEGIN {printf "%.4f", a / b}')"
  echo "health (loop on)  $(cat "$data/busy")"
  echo "peak resident memory of kelo-erp: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"
  kill $pid
  wait $pid 2>/dev/null || true
done
exit $status
