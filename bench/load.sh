#!/usr/bin/env bash
# Load run of wrk on loopback against the real optimised kelo-erp: health, the
# product list with 10,000 products, collection submit and the upload
# claim/report loop. Prints requests per second, p50 and p99 latency, error
# answers and the peak resident memory.
#   bench/load.sh            short form, a few seconds per route
#   bench/load.sh --soak [M] also a mixed soak of M minutes (default 10) that
#                            samples resident memory each minute and flags growth
set -euo pipefail
cd "$(dirname "$0")/.."
soak=0
if [ "${1:-}" = "--soak" ]; then soak=${2:-10}; fi
dur=${LOAD_SECONDS:-5}
threads=$(nproc)
[ "$threads" -gt 8 ] && threads=8
conns=64

build=${LOAD_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_SANITIZE=OFF -DKELO_TESTS=OFF >/dev/null
cmake --build "$build" --target kelo-erp >/dev/null

data=$(mktemp -d)
port=${LOAD_PORT:-18124}
token=loadtoken
cat >"$data/users.json" <<JSON
[{"username":"bench","passwordHash":"","salt":"","isAdmin":false,"token":"$token","createdAt":"2026-01-01T00:00:00Z"}]
JSON
# 10,000 products of the bench account, all "ready" so the claim loop has work.
python3 - "$data/products.json" <<'PY'
import json, sys
ps = [{"id": f"p{i:05d}", "owner": "bench", "name": f"Load product {i}", "status": "ready",
       "price": 100 + i % 50, "stock": 10, "currency": "TWD",
       "images": [f"https://img.example/{i}.jpg"],
       "source": {"platform": "shopee", "itemId": f"seed{i}"},
       "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"} for i in range(10000)]
json.dump(ps, open(sys.argv[1], "w"))
PY

"$build"/kelo-erp -data "$data" -addr 127.0.0.1 -port "$port" -frontend "$data" 2>"$data/log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$base/api/v1/health" >/dev/null && break; sleep 0.1; done
count=$(curl -sf -H "Authorization: Bearer $token" "$base/api/v1/products" | python3 -c \
  'import json,sys; d=json.load(sys.stdin); print(len(d) if isinstance(d, list) else d.get("total", len(d.get("products", []))))')
echo "products listed at start: $count"

cat >"$data/submit.lua" <<LUA
-- Each thread submits its own item ids; CYCLE > 0 reuses ids (updates, no growth).
local counter, tid = 0, 0
local cycle = tonumber(os.getenv("CYCLE") or "0")
function setup(thread) tid = tid + 1; thread:set("tid", tid) end
function request()
  counter = counter + 1
  local n = counter
  if cycle > 0 then n = n % cycle end
  local body = string.format(
    '{"source":{"platform":"shopee","itemId":"t%d-%d"},"name":"Load item %d","price":%d,"stock":3,"images":["https://img.example/%d.jpg"]}',
    tid, n, n, 10 + n % 90, n)
  return wrk.format("POST", "/api/v1/collection/submit",
    {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"}, body)
end
LUA
cat >"$data/claim.lua" <<LUA
-- Alternates a claim of one ready product and the report of it as uploaded;
-- the threads share the 10,000 products by stride. Once all are uploaded the
-- claims find nothing ready and answer a count of 0.
local i, step, tid, nthreads, id = 0, 0, 0, $threads, nil
function setup(thread) thread:set("tid", tid); tid = tid + 1 end
function request()
  step = step + 1
  local h = {["Authorization"] = "Bearer $token", ["Content-Type"] = "application/json"}
  if step % 2 == 1 then
    id = string.format("p%05d", (tid + i * nthreads) % 10000)
    i = i + 1
    return wrk.format("POST", "/api/v1/upload/claim", h, '{"ids":["' .. id .. '"]}')
  end
  return wrk.format("POST", "/api/v1/upload/report", h,
    '{"results":[{"id":"' .. id .. '","status":"uploaded","itemId":"u' .. id .. '"}]}')
end
LUA

errors=0
# Runs wrk and prints one line: requests/s, p50, p99, error answers.
run() {
  local label=$1
  shift
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${dur}s" --latency "$@")
  local rps p50 p99 bad sockerr
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses/ {print $NF}' <<<"$out")
  sockerr=$(grep -o 'Socket errors:.*' <<<"$out" || true)
  printf '%-22s %10s req/s   p50 %8s   p99 %8s   errors %s %s\n' "$label" "$rps" "$p50" "$p99" "${bad:-0}" "$sockerr"
  [ -z "$bad" ] && [ -z "$sockerr" ] || errors=1
}

echo "wrk: $threads threads, $conns connections, ${dur}s per route, keep-alive"
auth=(-H "Authorization: Bearer $token")
run health "$base/api/v1/health"
run "product list (10k)" "${auth[@]}" "$base/api/v1/products"
# The claim loop first, while the store holds the 10,000 products only.
run "claim/report loop" -s "$data/claim.lua" "$base"
run "collection submit" -s "$data/submit.lua" "$base"
echo "peak resident memory of kelo-erp: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"

if [ "$soak" -gt 0 ]; then
  echo "soak: $soak minute(s) of health, product list and collection submit (1,000 item ids reused)"
  export CYCLE=1000
  samples=()
  for m in $(seq "$soak"); do
    wrk -t2 -c16 -d20s "$base/api/v1/health" >/dev/null &
    w1=$!
    wrk -t2 -c8 -d20s "${auth[@]}" "$base/api/v1/products" >/dev/null &
    w2=$!
    wrk -t2 -c16 -d20s -s "$data/submit.lua" "$base" >/dev/null &
    w3=$!
    wait $w1 $w2 $w3
    sleep 40
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    samples+=("$rss")
    echo "soak minute $m: resident $rss kB"
  done
  first=${samples[0]}
  last=${samples[-1]}
  # The first minute warms caches; growth past it by more than a tenth is flagged.
  if [ "$last" -gt $((first + first / 10)) ]; then
    echo "soak: resident memory grew from $first kB to $last kB" >&2
    errors=1
  else
    echo "soak: no memory growth ($first kB -> $last kB)"
  fi
fi
if [ "$errors" -ne 0 ]; then
  echo "load: error answers or growth seen" >&2
  exit 1
fi
