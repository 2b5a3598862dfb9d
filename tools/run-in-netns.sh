#!/usr/bin/env bash
# Runs a command inside a private network namespace made for it: loopback
# plus a veth pair whose end "sim0" has 198.51.100.1/24, multicast on and the
# multicast range routed to it (the other end, "sim1", has no address). Nothing sent there leaves the namespace, and
# the namespace ends with the command.
#   run-in-netns.sh COMMAND [ARGS...]
# As root it uses unshare -n; otherwise it tries a user namespace (unshare -rn).
# Exit status 77 means the namespace could not be made (the test is skipped).
set -u
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  if [ "$(id -u)" -eq 0 ]; then mode=(-n); else mode=(-r -n); fi
  if ! unshare "${mode[@]}" true 2>/dev/null; then
    echo "run-in-netns: cannot make a private network namespace here; skipping" >&2
    exit 77
  fi
  ORVANE_IN_NETNS=1 exec unshare "${mode[@]}" "$0" "$@"
fi
ip link set lo up || exit 77
ip link add sim0 type veth peer name sim1 || exit 77
ip addr add 198.51.100.1/24 dev sim0 || exit 77
ip link set sim1 up || exit 77
ip link set sim0 multicast on up || exit 77
ip route add 224.0.0.0/4 dev sim0 || exit 77
exec "$@"
