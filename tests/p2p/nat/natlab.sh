#!/usr/bin/env bash
# Builds and removes network-namespace NAT laboratories for the Pontel tests and the demo.
#
#   natlab.sh up <lab> <kind>              one client behind one router (NAT-type discovery)
#   natlab.sh up-pair <lab> <kindA> <kindB> [tun]
#                                          two peers, each behind its own router, or both on
#                                          one LAN without NAT (kindA = kindB = lan); with "tun"
#                                          the routers' public links are TUN pairs (below)
#   natlab.sh up-two-pairs <lab> <kind>    two such pairs at once on one public side (a with b,
#                                          c with d), every peer behind its own router of <kind>
#   natlab.sh down <lab>
#   natlab.sh clean-stale <base>           removes labs "<base>-<pid>-*" whose pid no longer runs
# kind: open firewall fullcone restricted portrestricted symmetric (pair: not open or firewall)
#
# "up": namespaces <lab>-srv, <lab>-rtr, <lab>-cli:
#   srv  eth0 203.0.113.10/24 and 203.0.113.11/24 (STUN primary and alternate, credential server)
#   rtr  pub 203.0.113.1/24; lan 192.0.2.1/24 (NAT kinds) or 198.51.100.1/24 (open, firewall)
#   cli  eth0 192.0.2.2/24 or 198.51.100.2/24, default route through rtr
#
# "up-pair": namespaces <lab>-pub, <lab>-ra, <lab>-rb, <lab>-a, <lab>-b:
#   pub  bridge br0 with 203.0.113.10 and .11 (STUN, credential server) and .12 (relay server);
#        the routers' public sides are ports of the bridge
#   ra   pub 203.0.113.1/24; lan 192.0.2.1/26      a  eth0 192.0.2.2/26
#   rb   pub 203.0.113.2/24; lan 192.0.2.65/26     b  eth0 192.0.2.66/26
#   The two LANs are apart: a peer's local candidate is unreachable from the other peer.
#   up-two-pairs adds .13 (a second relay server) to pub and
#   rc   pub 203.0.113.3/24; lan 192.0.2.129/26    c  eth0 192.0.2.130/26
#   rd   pub 203.0.113.4/24; lan 192.0.2.193/26    d  eth0 192.0.2.194/26
#   With "tun", a router's public side is TUN device "pub" in the router and TUN device "ra"/"rb"
#   in <lab>-pub (routed to the router's address), and nothing passes between them until a
#   program attaches to both and carries the packets (impaired_link, which drops, delays,
#   reorders and duplicates them on the way).
#   lan: no rb; ra's lan is a bridge 198.51.100.1/24 with a at 198.51.100.2 and b at
#   198.51.100.3, routed to the public side without NAT.
# Interfaces are created inside the namespaces, so parallel labs never collide on names.
#
# Unsolicited inbound UDP that reaches the router itself is dropped in the filter INPUT chain,
# before conntrack confirms an entry for it: a confirmed entry for (server -> public port) would
# make the next outbound mapping to that server take another port, and every cone NAT would then
# look symmetric. The same rule lets simultaneous link tests open port-restricted NATs: a peer's
# first test datagram is dropped at the other router without leaving a mapping behind.
set -euo pipefail

die() { echo "natlab: $*" >&2; exit 1; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

down() {
  local lab=$1 ns pid
  for ns in "$lab-cli" "$lab-rtr" "$lab-srv" "$lab-a" "$lab-b" "$lab-c" "$lab-d" "$lab-ra" \
    "$lab-rb" "$lab-rc" "$lab-rd" "$lab-pub"; do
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

  router_rules "$lab-rtr" "$kind" 203.0.113.1 "$client"
}

# NAT and filter rules of one router namespace: public side "pub", LAN side "lan".
router_rules() {
  local ns=$1 kind=$2 public=$3 client=$4
  local ipt=(ip netns exec "$ns" iptables -w)
  "${ipt[@]}" -A INPUT -i pub -p udp -m conntrack --ctstate NEW -j DROP
  case "$kind" in
    open|lan) ;;
    firewall)
      # Public host behind a stateful firewall: only answers to its own requests come in.
      "${ipt[@]}" -A FORWARD -i pub -o lan -m conntrack --ctstate NEW -j DROP ;;
    portrestricted)
      # Linux's own NAT: one mapping per internal endpoint while the port is free, and only the
      # exact remote endpoint may answer.
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source "$public" ;;
    fullcone)
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source "$public"
      # Anyone may send to a mapped port: forward every new inbound flow to the host.
      "${ipt[@]}" -t nat -A PREROUTING -i pub -p udp -j DNAT --to-destination "$client" ;;
    restricted)
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source "$public"
      # Remember every address the host sends to; any port of such an address may answer.
      "${ipt[@]}" -t mangle -A FORWARD -i lan -o pub -p udp -m recent --name contacted --rdest --set
      "${ipt[@]}" -t nat -A PREROUTING -i pub -p udp -m recent --name contacted --rsource --rcheck \
        -j DNAT --to-destination "$client" ;;
    symmetric)
      # A new mapping per destination: separate port ranges per server address; every other
      # destination (peers, relay) keeps the host's port, which differs from both ranges.
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -p udp -d 203.0.113.10 \
        -j SNAT --to-source "$public":40000-40999 --random
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -p udp -d 203.0.113.11 \
        -j SNAT --to-source "$public":41000-41999 --random
      "${ipt[@]}" -t nat -A POSTROUTING -o pub -j SNAT --to-source "$public" ;;
    *) die "unknown kind $kind" ;;
  esac
}

# One router with its public side on the bridge of <lab>-pub and one peer on its LAN.
pair_side() {
  local lab=$1 side=$2 kind=$3 public=$4 gw=$5 peer=$6 link=${7:-veth}
  local rtr="$lab-r$side" host="$lab-$side"
  ip netns add "$rtr"
  ip netns add "$host"
  if [ "$link" = tun ]; then
    ip -n "$rtr" tuntap add dev pub mode tun
    ip -n "$lab-pub" tuntap add dev "r$side" mode tun
    ip -n "$lab-pub" link set "r$side" up
    ip -n "$lab-pub" route add "$public/32" dev "r$side"
  else
    ip -n "$rtr" link add pub type veth peer name "r$side" netns "$lab-pub"
    ip -n "$lab-pub" link set "r$side" master br0 up
  fi
  ip -n "$rtr" link add lan type veth peer name eth0 netns "$host"
  for ns in "$rtr" "$host"; do ip -n "$ns" link set lo up; done
  ip -n "$rtr" addr add "$public/24" dev pub
  ip -n "$rtr" addr add "$gw/26" dev lan
  ip -n "$rtr" link set pub up
  ip -n "$rtr" link set lan up
  in_ns "$rtr" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$rtr" sysctl -qw net.ipv4.conf.all.rp_filter=0
  ip -n "$host" addr add "$peer/26" dev eth0
  ip -n "$host" link set eth0 up
  ip -n "$host" route add default via "$gw"
  router_rules "$rtr" "$kind" "$public" "$peer"
}

up_pair() {
  local lab=$1 kind_a=$2 kind_b=$3 link=${4:-veth} ns
  case "$kind_a/$kind_b" in
    lan/lan) [ "$link" = veth ] || die "lan has no routers' links to impair" ;;
    lan/*|*/lan) die "lan is for both peers or neither" ;;
  esac
  case "$link" in veth|tun) ;; *) die "unknown link $link" ;; esac
  down "$lab"
  ip netns add "$lab-pub"
  ip -n "$lab-pub" link set lo up
  ip -n "$lab-pub" link add br0 type bridge
  for ip in 203.0.113.10 203.0.113.11 203.0.113.12; do
    ip -n "$lab-pub" addr add "$ip/24" dev br0
  done
  ip -n "$lab-pub" link set br0 up
  if [ "$kind_a" != lan ]; then
    if [ "$link" = tun ]; then
      # Through TUN links the public side routes between the routers.
      in_ns "$lab-pub" sysctl -qw net.ipv4.ip_forward=1
      in_ns "$lab-pub" sysctl -qw net.ipv4.conf.all.rp_filter=0
      in_ns "$lab-pub" sysctl -qw net.ipv4.conf.default.rp_filter=0
    fi
    pair_side "$lab" a "$kind_a" 203.0.113.1 192.0.2.1 192.0.2.2 "$link"
    pair_side "$lab" b "$kind_b" 203.0.113.2 192.0.2.65 192.0.2.66 "$link"
    return
  fi
  # One LAN without NAT: a bridge in the router, both peers on it.
  ip netns add "$lab-ra"
  ip -n "$lab-ra" link set lo up
  ip -n "$lab-ra" link add pub type veth peer name ra netns "$lab-pub"
  ip -n "$lab-pub" link set ra master br0 up
  ip -n "$lab-ra" link add lan type bridge
  ip -n "$lab-ra" addr add 203.0.113.1/24 dev pub
  ip -n "$lab-ra" addr add 198.51.100.1/24 dev lan
  ip -n "$lab-ra" link set pub up
  ip -n "$lab-ra" link set lan up
  in_ns "$lab-ra" sysctl -qw net.ipv4.ip_forward=1
  local side host=2
  for side in a b; do
    ns="$lab-$side"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$lab-ra" link add "lan-$side" type veth peer name eth0 netns "$ns"
    ip -n "$lab-ra" link set "lan-$side" master lan up
    ip -n "$ns" addr add "198.51.100.$host/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via 198.51.100.1
    host=$((host + 1))
  done
  ip -n "$lab-pub" route add 198.51.100.0/24 via 203.0.113.1
}

up_two_pairs() {
  local lab=$1 kind=$2
  [ "$kind" != lan ] || die "two pairs are each behind routers"
  up_pair "$lab" "$kind" "$kind"
  ip -n "$lab-pub" addr add 203.0.113.13/24 dev br0
  pair_side "$lab" c "$kind" 203.0.113.3 192.0.2.129 192.0.2.130
  pair_side "$lab" d "$kind" 203.0.113.4 192.0.2.193 192.0.2.194
}

case "${1:-}" in
  up) [ $# -eq 3 ] || die "usage: up <lab> <kind>"; up "$2" "$3" ;;
  up-pair) [ $# -eq 4 ] || [ $# -eq 5 ] || die "usage: up-pair <lab> <kindA> <kindB> [tun]"
           up_pair "$2" "$3" "$4" "${5:-veth}" ;;
  up-two-pairs) [ $# -eq 3 ] || die "usage: up-two-pairs <lab> <kind>"; up_two_pairs "$2" "$3" ;;
  down) [ $# -eq 2 ] || die "usage: down <lab>"; down "$2" ;;
  clean-stale) [ $# -eq 2 ] || die "usage: clean-stale <base>"; clean_stale "$2" ;;
  *) die "usage: natlab.sh up|up-pair|up-two-pairs|down|clean-stale ..." ;;
esac
