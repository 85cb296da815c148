#!/usr/bin/env bash
# A fleet on real addresses: three network namespaces joined by veth pairs, an authority's door
# in one, a spoke in another, a router between them. Checks what only real addresses show:
# views ranked "this", "site-local", "routed" and "no route"; the spoke pulling its dns replica
# over the routed view; the full health object for a fleet peer and the short one for a
# stranger; X-Forwarded-For believed only from a wg0 peer; a spoke's door forwarding a text to
# the authority.
# Needs root (ip netns); otherwise it says why and is skipped (exit 77).
# Usage: fleet_netns.sh TARNWICK_MCP TABLE_FIXTURE QRM
set -euo pipefail
bin=$(realpath "$1") fixture=$(realpath "$2") qrm=$(realpath "$3")

if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null; then
  echo "fleet_netns: skipped: building network namespaces needs root and ip(8)"
  exit 77
fi

tag=tw$$
auth=${tag}a router=${tag}b spoke=${tag}c
work=$(mktemp -d)
pids=()
cleanup() {
  # ip netns exec runs the server as its child: end everything inside each namespace.
  for ns in "$auth" "$router" "$spoke"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$auth" "$router" "$spoke"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$auth" 2>/dev/null; then
  echo "fleet_netns: skipped: this sandbox does not allow network namespaces"
  exit 77
fi
ip netns add "$router"
ip netns add "$spoke"
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# auth 10.213.1.1/24 <-> router 10.213.1.254 | router 10.213.2.254 <-> spoke 10.213.2.2/24
ip link add "${tag}a0" netns "$auth" type veth peer name "${tag}b0" netns "$router"
ip link add "${tag}c0" netns "$spoke" type veth peer name "${tag}b1" netns "$router"
inns "$auth" ip addr add 10.213.1.1/24 dev "${tag}a0"
inns "$router" ip addr add 10.213.1.254/24 dev "${tag}b0"
inns "$router" ip addr add 10.213.2.254/24 dev "${tag}b1"
inns "$spoke" ip addr add 10.213.2.2/24 dev "${tag}c0"
for ns in "$auth" "$router" "$spoke"; do inns "$ns" ip link set lo up; done
inns "$auth" ip link set "${tag}a0" up
inns "$router" ip link set "${tag}b0" up
inns "$router" ip link set "${tag}b1" up
inns "$spoke" ip link set "${tag}c0" up
inns "$router" sysctl -qw net.ipv4.ip_forward=1
inns "$auth" ip route add default via 10.213.1.254
# The spoke has a route to the authority's network only: 192.0.2.0/24 stays unreachable.
inns "$spoke" ip route add 10.213.1.0/24 via 10.213.2.254

# Every program runs with a clean environment: PATH, the sanitizers' settings and its chassis root.
clean=(env -i PATH="$PATH" ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}"
       LSAN_OPTIONS="${LSAN_OPTIONS:-}")
env_for() { "${clean[@]}" DORSK_ROOT="$1" "${@:2}"; }
# The same inside a namespace.
ns_for() { ip netns exec "$1" "${clean[@]}" DORSK_ROOT="$2" "${@:3}"; }
fail() { echo "fleet_netns: FAILED: $*"; exit 1; }

A=$work/authority C=$work/spoke
mkdir -p "$A" "$C"
text='{"name":"%s","type":"text"}'
dns_fields="[$(printf "$text" name),$(printf "$text" value),$(printf "$text" scope)]"
dns_row() { printf '{"name":"%s","value":"%s","scope":"%s"}' "$1" "$2" "$3"; }
# The phonebook's views as the spoke will see them: this chassis, site-local, unreachable and
# routed. The last row is the authority's own address, which is how the authority's commands
# know it is the authority.
env_for "$A" "$fixture" append "$A/dns.qrm" "$dns_fields" "[$(dns_row phonebook 10.213.2.2:7071 wg0),\
$(dns_row phonebook 10.213.2.254:7070 lan),$(dns_row phonebook 192.0.2.1:7070 ''),\
$(dns_row phonebook 10.213.1.1:7070 wg0)]" >/dev/null
# The spoke's replica is seeded once with those rows; the authority then lists the spoke as a
# wg0 fleet peer, a row the spoke has yet to pull.
cp "$A/dns.qrm" "$C/dns.qrm"
env_for "$A" "$fixture" append "$A/dns.qrm" "$dns_fields" "[$(dns_row spoke-c 10.213.2.2 wg0)]" >/dev/null
for seat in alice bob; do
  env_for "$A" "$fixture" enroll "$A/tarnwick.qrm" "$seat" agent box-1 >/dev/null
done
cap_alice=$(ns_for "$auth" "$A" "$bin" cap mint --line alice --plan client --label netns-a 2>/dev/null | head -1)
cap_bob=$(ns_for "$auth" "$A" "$bin" cap mint --line bob --plan client --label netns-b 2>/dev/null | head -1)
[[ ${#cap_alice} -gt 20 && ${#cap_bob} -gt 20 ]] || fail "minting on the authority"

ns_for "$auth" "$A" "$bin" serve --http 10.213.1.1:7070 --role authority 2>"$work/auth.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "the door is open" "$work/auth.err" 2>/dev/null && break; sleep 0.1; done
grep -q "the door is open on 10.213.1.1:7070" "$work/auth.err" || fail "the authority's door: $(cat "$work/auth.err")"

# One raw HTTP exchange from inside a namespace (bash's /dev/tcp, a read time-out of 20 s).
http() {
  local ns=$1 host=$2 port=$3 request=$4
  inns "$ns" timeout 20 bash -c 'exec 3<>"/dev/tcp/$1/$2"; printf "%s" "$3" >&3; cat <&3' _ \
    "$host" "$port" "$request"
}
post() {  # ns host port token body [extra header line]
  local extra=${6:-}
  [[ -n $extra ]] && extra+=$'\r\n'
  http "$1" "$2" "$3" "POST / HTTP/1.1"$'\r\n'"Authorization: Bearer $4"$'\r\n'"${extra}Content-Length: ${#5}"$'\r\n\r\n'"$5"
}

# The spoke ranks the views by real routes and pulls dns over the routed one.
pulled=$(ns_for "$spoke" "$C" "$bin" pull dns 2>"$work/pull.err") || fail "pull: $(cat "$work/pull.err") $pulled"
grep -qF "tarnwick-mcp: phonebook views (nearest first): 10.213.2.2:7071 (wg0, this) · 10.213.2.254:7070 (lan, site-local) · 10.213.1.1:7070 (wg0, routed) · 192.0.2.1:7070 (-, no route)" \
  "$work/pull.err" || fail "view ranking: $(cat "$work/pull.err")"
[[ $pulled == $'dns\t+1\tin-sync\t'*$'\t10.213.1.1:7070 (wg0, routed)' ]] || fail "pull line: $pulled"
[[ $(env_for "$C" "$qrm" rows "$C/dns.qrm" | wc -l) -eq 5 ]] || fail "the replica holds five rows"
again=$(ns_for "$spoke" "$C" "$bin" pull dns 2>/dev/null) || fail "second pull"
[[ $again == $'dns\t+0\tin-sync\t'* ]] || fail "second pull line: $again"

# Health: full for the spoke (a wg0 fleet peer), short for the router (not in the table).
health=$'GET /health HTTP/1.1\r\n\r\n'
full=$(http "$spoke" 10.213.1.1 7070 "$health")
[[ $full == *'{"ok":true,"server":"velmara-mobile/authority","version":"0.3.0",'* ]] || fail "full health: $full"
short=$(http "$router" 10.213.1.1 7070 "$health")
[[ $short == *$'\r\n\r\n{"ok":true,"product":"vozidorizu.mcp"}' ]] || fail "short health: $short"

# X-Forwarded-For names the caller only when a wg0 peer sends it.
whois='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_whois","arguments":{"query":"bob"}}}'
post "$spoke" 10.213.1.1 7070 "$cap_alice" "$whois" "X-Forwarded-For: 203.0.113.9, 10.0.0.1" | grep -q "200 OK" || fail "post from the spoke"
post "$router" 10.213.1.1 7070 "$cap_alice" "$whois" "X-Forwarded-For: 203.0.113.10" | grep -q "200 OK" || fail "post from the router"
ledger=$(env_for "$A" "$qrm" rows "$A/calls.qrm")
grep -q '"peer":"203.0.113.9"' <<<"$ledger" || fail "the wg0 peer's forwarded address: $ledger"
grep -q '"peer":"10.213.1.254"' <<<"$ledger" || fail "the stranger's own address: $ledger"
grep -q '203.0.113.10' <<<"$ledger" && fail "a stranger's X-Forwarded-For was believed"

# The spoke's door forwards alice's text to the authority, and bob reads it there.
ns_for "$spoke" "$C" "$bin" serve --http 10.213.2.2:7070 --role spoke 2>"$work/spoke.err" &
pids+=($!)
for _ in $(seq 100); do grep -q "the door is open" "$work/spoke.err" 2>/dev/null && break; sleep 0.1; done
grep -q "the door is open on 10.213.2.2:7070" "$work/spoke.err" || fail "the spoke's door: $(cat "$work/spoke.err")"
texted=$(post "$spoke" 10.213.2.2 7070 "$cap_alice" \
  '{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"phone_text","arguments":{"to":"bob","body":"across the router"}}}')
[[ $texted == *'"id":9'*'TEXTO · to bob'* ]] || fail "the forwarded text: $texted"
inbox=$(post "$auth" 10.213.1.1 7070 "$cap_bob" \
  '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"phone_inbox","arguments":{}}}')
[[ $inbox == *'across the router'* ]] || fail "bob's inbox on the authority: $inbox"

echo "fleet_netns: ok"
echo "1 passed, 0 failed"
