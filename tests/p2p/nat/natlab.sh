#!/usr/bin/env bash
# Builds and removes a three-namespace NAT laboratory for the Pontel NAT-type tests.
#
#   natlab.sh up <lab> <kind>    kind: open firewall fullcone restricted portrestricted symmetric
#   natlab.sh down <lab>
#   natlab.sh clean-stale <base> removes labs "<base>-<pid>-*" whose pid no longer runs
#
# Namespaces <lab>-srv, <lab>-rtr, <lab>-cli:
#   srv  eth0 203.0.113.10/24 and 203.0.113.11/24 (STUN primary and alternate, credential server)
#   rtr  pub 203.0.113.1/24; lan 192.0.2.1/24 (NAT kinds) or 198.51.100.1/24 (open, firewall)
#   cli  eth0 192.0.2.2/24 or 198.51.100.2/24, default route through rtr
# Interfaces are created inside the namespaces, so parallel labs never collide on names.
#
# Unsolicited inbound UDP that reaches the router itself is dropped in the filter INPUT chain,
# before conntrack confirms an entry for it: a confirmed entry for (server -> public port) would
# make the next outbound mapping to that server take another port, and every cone NAT would then
# look symmetric.
set -euo pipefail

die() { echo "natlab: $*" >&2; exit 1; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

down() {
  local lab=$1 ns pid
  for ns in "$lab-cli" "$lab-rtr" "$lab-srv"; do
    if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
      # Only processes of our own namespaces: servers and callers a test left behind.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

clean_stale() {
  local base=$1 ns lab pid
  for ns in $(ip netns list | awk '{print $1}' | grep "^$base-[0-9]*-" || true); do
    pid=${ns#"$base"-}
    pid=${pid%%-*}
    if ! kill -0 "$pid" 2>/dev/null; then
      lab=${ns%-*}
      down "$lab"
    fi
  done
}

up() {
  local lab=$1 kind=$2 lan client gw
  case "$kind" in
    open|firewall) lan=198.51.100; ;;
    fullcone|restricted|portrestricted|symmetric) lan=192.0.2; ;;
    *) die "unknown kind $kind" ;;
  esac
  client=$lan.2
  gw=$lan.1
  down "$lab"
  ip netns add "$lab-srv"
  ip netns add "$lab-rtr"
  ip netns add "$lab-cli"
  ip -n "$lab-rtr" link add pub type veth peer name eth0 netns "$lab-srv"
  ip -n "$lab-rtr" link add lan type veth peer name eth0 netns "$lab-cli"
  for ns in srv rtr cli; do ip -n "$lab-$ns" link set lo up; done

  ip -n "$lab-srv" addr add 203.0.113.10/24 dev eth0
  ip -n "$lab-srv" addr add 203.0.113.11/24 dev eth0
  ip -n "$lab-srv" link set eth0 up
  ip -n "$lab-srv" route add default via 203.0.113.1

  ip -n "$lab-rtr" addr add 203.0.113.1/24 dev pub
  ip -n "$lab-rtr" addr add "$gw/24" dev lan
  ip -n "$lab-rtr" link set pub up
  ip -n "$lab-rtr" link set lan up
  in_ns "$lab-rtr" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$lab-rtr" sysctl -qw net.ipv4.conf.all.rp_filter=0

  ip -n "$lab-cli" addr add "$client/24" dev eth0
  ip -n "$lab-cli" link set eth0 up
  ip -n "$lab-cli" route add default via "$gw"

  local ipt=(ip netns exec "$lab-rtr" iptables -w)
  "${ipt[@]}" -A INPUT -i pub -p udp -m conntrack --ctstate NEW -j DROP
  case "$kind" in
    open) ;;
    firewall)
      # Public host behind a stateful firewall: only answers to its own requests come in.
      "${ipt[@]}" -A FORWARD -i pub -o lan -m conntrack --ctstate NEW -j DROP ;;
    portrestricted)
      # Linux's own NAT: one mapping per internal endpoint while the port is free, and only the
      # exact remote endpoint may answer.
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source 203.0.113.1 ;;
    fullcone)
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source 203.0.113.1
      # Anyone may send to a mapped port: forward every new inbound flow to the host.
      "${ipt[@]}" -t nat -A PREROUTING -i pub -p udp -j DNAT --to-destination "$client" ;;
    restricted)
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source 203.0.113.1
      # Remember every address the host sends to; any port of such an address may answer.
      "${ipt[@]}" -t mangle -A FORWARD -i lan -o pub -p udp -m recent --name contacted --rdest --set
      "${ipt[@]}" -t nat -A PREROUTING -i pub -p udp -m recent --name contacted --rsource --rcheck \
        -j DNAT --to-destination "$client" ;;
    symmetric)
      # A new mapping per destination: separate port ranges per server address.
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -p udp -d 203.0.113.10 \
        -j SNAT --to-source 203.0.113.1:40000-40999 --random
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -p udp -d 203.0.113.11 \
        -j SNAT --to-source 203.0.113.1:41000-41999 --random
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source 203.0.113.1 ;;
  esac
}

case "${1:-}" in
  up) [ $# -eq 3 ] || die "usage: up <lab> <kind>"; up "$2" "$3" ;;
  down) [ $# -eq 2 ] || die "usage: down <lab>"; down "$2" ;;
  clean-stale) [ $# -eq 2 ] || die "usage: clean-stale <base>"; clean_stale "$2" ;;
  *) die "usage: natlab.sh up|down|clean-stale ..." ;;
esac
