#!/bin/sh
# Runs a test program in a private network namespace whose only link is loopback, with
# multicast routed over it: nothing the program sends can leave this machine. Inside, the
# program sees OMBRAFELL_NETNS=1. Where no namespace can be made the program runs without
# it, and its tests skip.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && OMBRAFELL_NETNS=1 exec "$@"' sh "$@"
fi
exec "$@"
