#!/usr/bin/env bash
# Black-box test of several nodes sharing keys and usage (PostgreSQL) and
# token buckets (Redis): scripts/cluster.sh starts the servers on free ports
# in a scratch folder, three nodes and nginx, and each behaviour is checked
# from outside. Exit 77 (skipped) when the server programs are missing.
#   cluster.test.sh <halvorin binary>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export HALVORIN_BIN=${1:?usage: $0 <halvorin binary>}
for prog in /usr/lib/postgresql/15/bin/postgres redis-server nginx psql redis-cli curl; do
  command -v "$prog" >/dev/null || { echo "SKIP: $prog not installed"; exit 77; }
done

# Free ports below the ephemeral range (a server started again must find its
# port free, which an outgoing connection could hold there).
read -r PG_PORT REDIS_PORT NODE_PORT NGINX_PORT < <(python3 - <<'PY'
import random, socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
while True:
    base = random.randrange(20000, 32000, 8)
    if all(free(base + i) for i in range(6)):
        print(base, base + 1, base + 2, base + 5); break
PY
)
export PG_PORT REDIS_PORT NODE_PORT NGINX_PORT NODES=3 PG_FSYNC=off API_KEY=cluster-platinum
export CLUSTER_DIR
CLUSTER_DIR=$(mktemp -d)
chmod 755 "$CLUSTER_DIR"
cluster() { bash "$root/scripts/cluster.sh" "$@"; }
cleanup() {
  cluster stop >/dev/null 2>&1 || true
  rm -rf "$CLUSTER_DIR"
}
trap cleanup EXIT

failures=0
check() {  # description, condition...
  local what=$1
  shift
  if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; failures=$((failures + 1)); fi
}
node() { echo "http://127.0.0.1:$((NODE_PORT + $1 - 1))"; }
lb="http://127.0.0.1:$NGINX_PORT"
selic="/api/v1/market/selic?limit=3"
hit() { curl -s -o /dev/null -w '%{http_code}\n' -H "X-API-Key: $2" "$1$selic"; }
# n requests of key at once through `url`, 16 at a time: one status per line.
load() {  # url key n
  seq "$3" | xargs -P 16 -I{} curl -s -o /dev/null -w '%{http_code}\n' -H "X-API-Key: $2" "$1$selic"
}
count() { grep -c "^$1\$" || true; }
sql() { PGPASSWORD=$(cat "$CLUSTER_DIR/pg.password") psql -h 127.0.0.1 -p "$PG_PORT" -U halvorin -d halvorin -tAqc "$1"; }
register() {  # node: prints the new key
  curl -s -X POST -d "name=t&email=t$RANDOM@example.com" "$(node "$1")/api/v1/plans/register" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["api_key"])'
}
key_id() { sql "SELECT id FROM api_keys WHERE key = encode(sha256('$1'::bytea), 'hex')"; }
# Usage of a key: log rows | day counter | key counter, once the writers caught up.
usage() { sql "SELECT (SELECT count(*) FROM usage_log WHERE api_key_id = $1) || '|' || (SELECT COALESCE(sum(requests), 0) FROM usage_daily WHERE api_key_id = $1) || '|' || (SELECT requests_today FROM api_keys WHERE id = $1)"; }
# The usage rows of a key once every writer has caught up: log rows, day and
# key counters agreeing, and unchanged for 0.3 s.
settled_usage() {  # id
  local last="" now
  for _ in $(seq 50); do
    now=$(usage "$1")
    [ "$now" = "$last" ] && [ "$now" = "${now%%|*}|${now%%|*}|${now%%|*}" ] && break
    last=$now
    sleep 0.3
  done
  echo "${now%%|*}"
}
wait_usage() {  # id expected
  for _ in $(seq 50); do [ "$(usage "$1")" = "$2|$2|$2" ] && return 0; sleep 0.1; done
  echo "usage of key $1: $(usage "$1"), expected $2 each" >&2
  return 1
}

# Requests a bucket may refill during a burst that took from $1 to now
# (EPOCHREALTIME values), at one request every $2 seconds.
refilled() { echo $(( (${EPOCHREALTIME//[.,]/} - ${1//[.,]/}) / ($2 * 1000000) )); }

cluster start >/dev/null

echo "# keys registered on one node are accepted by every node at once"
k1=$(register 1)
codes=$(for n in 2 3; do hit "$(node "$n")" "$k1"; done | tr '\n' ' ')
check "a key from node 1 is accepted by nodes 2 and 3 at once ($codes)" [ "$codes" = "200 200 " ]

echo "# a key deactivated with psql is refused everywhere within 1 s"
for n in 1 2 3; do hit "$(node "$n")" "$k1" >/dev/null; done  # kept on every node
sql "UPDATE api_keys SET active = 0 WHERE id = $(key_id "$k1")"
sleep 1
codes=$(for n in 1 2 3; do hit "$(node "$n")" "$k1"; done | tr '\n' ' ')
check "refused on every node 1 s later ($codes)" [ "$codes" = "401 401 401 " ]

echo "# the per-minute limit holds across nodes (free plan: 30 a minute)"
k2=$(register 2)
t0=$EPOCHREALTIME
statuses=$(for i in $(seq 90); do hit "$(node $((i % 3 + 1)))" "$k2"; done)
admitted=$(count 200 <<<"$statuses") most=$((33 + $(refilled "$t0" 2)))
check "admitted over three nodes: $admitted, between 30 and $most (30 + 3 + refills)" [ "$admitted" -ge 30 -a "$admitted" -le "$most" ]
check "the others are 429" [ "$(count 429 <<<"$statuses")" -eq $((90 - admitted)) ]
# The bucket refills one request every 2 s, so on a slow host the next one may
# be admitted again: ask until one is refused and read its head.
for _ in 1 2 3 4 5; do
  headers=$(curl -s -D - -o /dev/null -H "X-API-Key: $k2" "$(node 1)$selic")
  grep -q "^HTTP/[0-9.]* 429" <<<"$headers" && break
done
check "rate-limit headers as on one node" grep -qi "^X-RateLimit-Limit: 30" <<<"$headers"
check "a 429 carries Retry-After" grep -qi "^Retry-After: 2" <<<"$headers"

echo "# usage is exact across nodes"
k3=$(register 3)
id3=$(key_id "$k3")
sql "UPDATE api_keys SET plan = 'platinum', rate_limit = 2000 WHERE id = $id3"
# Every node reads the kept key again within its refresh (0.5 s): ask each
# until it answers with the new limit (those answers are usage too).
polled=0
for n in 1 2 3; do
  for _ in $(seq 50); do
    polled=$((polled + 1))
    curl -s -D - -o /dev/null -H "X-API-Key: $k3" "$(node "$n")$selic" |
      grep -qi "^X-RateLimit-Limit: 2000" && break
    sleep 0.1
  done
done
answered=$(load "$lb" "$k3" 600 | count 200)
check "600 keyed requests through nginx answered ($answered)" [ "$answered" -eq 600 ]
answered=$((answered + polled))
check "usage_log rows, usage_daily and requests_today all $answered" wait_usage "$id3" "$answered"

echo "# a node killed under load: the others keep serving"
(load "$lb" "$k3" 400 >"$CLUSTER_DIR/kill-load.txt") &
loader=$!
sleep 0.3
cluster node-kill 2
wait "$loader"
after=$(load "$lb" "$k3" 100)
check "every request after the kill answered ($(count 200 <<<"$after")/100)" [ "$(count 200 <<<"$after")" -eq 100 ]
total=$((answered + $(count 200 <"$CLUSTER_DIR/kill-load.txt") + 100))
sleep 1
got=$(usage "$id3")
rows=${got%%|*}
check "rows lost are at most what node 2 had queued ($rows of $total)" [ "$rows" -le "$total" -a "$rows" -ge $((total - 400)) ]
check "day and key counters match the rows ($got)" [ "$got" = "$rows|$rows|$rows" ]
cluster node-start 2 >/dev/null

echo "# Redis stopped: each node limits alone at rate / 3, no 5xx; shared again after"
cluster redis-stop
k4=$(register 1)
t0=$EPOCHREALTIME
codes=$(for i in $(seq 20); do hit "$(node 1)" "$k4"; done)
admitted=$(count 200 <<<"$codes") most=$((11 + $(refilled "$t0" 6)))
check "node 1 alone admits its share, 10 of 30 ($admitted, at most $most with refills)" [ "$admitted" -ge 10 -a "$admitted" -le "$most" ]
check "no 5xx while Redis is away" [ "$(grep -c '^5' <<<"$codes")" -eq 0 ]
check "WARN once on node 1" [ "$(grep -c 'token buckets unreachable' "$CLUSTER_DIR/node1.log")" -eq 1 ]
cluster redis-start
sleep 1.5
k5=$(register 3)
t0=$EPOCHREALTIME
statuses=$(for i in $(seq 90); do hit "$(node $((i % 3 + 1)))" "$k5"; done)
admitted=$(count 200 <<<"$statuses") most=$((33 + $(refilled "$t0" 2)))
check "shared again once Redis is back: $admitted admitted, between 30 and $most" [ "$admitted" -ge 30 -a "$admitted" -le "$most" ]

echo "# PostgreSQL stopped: kept keys work, usage buffered, registration 503"
for n in 1 2 3; do hit "$(node "$n")" "$k3" >/dev/null; done  # kept on every node (2 restarted)
before=$(settled_usage "$id3")
cluster pg-stop
codes=$(for i in $(seq 30); do hit "$(node $((i % 3 + 1)))" "$k3"; done)
check "kept keys keep working on every node ($(count 200 <<<"$codes")/30)" [ "$(count 200 <<<"$codes")" -eq 30 ]
reg=$(curl -s -D - -o /dev/null -X POST -d "name=t&email=down@example.com" "$(node 1)/api/v1/plans/register")
check "registration answers 503" grep -q "^HTTP/1.1 503" <<<"$reg"
check "with Retry-After" grep -qi "^Retry-After:" <<<"$reg"
cluster pg-start 2>/dev/null
check "the buffered usage is written once it is back" wait_usage "$id3" $((before + 30))

cluster stop
check "no sanitizer report in the nodes' logs" \
  [ "$(cat "$CLUSTER_DIR"/node*.log | grep -c 'Sanitizer\|runtime error')" -eq 0 ]

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "all checks passed"
