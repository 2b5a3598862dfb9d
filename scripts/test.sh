#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the suite
# normally and under AddressSanitizer + UndefinedBehaviorSanitizer, the
# threaded parts under ThreadSanitizer, and each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
results="$(mktemp)"
# Network keys the tests' brokers and clients make go to a key home of the
# run's own, never the user's.
export ORVANE2_KEYS="$(mktemp -d)/keys"
trap 'rm -f "$results"; rm -rf "$(dirname "$ORVANE2_KEYS")"' EXIT

bash scripts/install-deps.sh

echo "== formatting"
bash scripts/check-format.sh
bash scripts/check-layout.sh

echo "== normal build"
bash scripts/build.sh normal
(cd build && ctest -j "$(nproc)" --output-on-failure --timeout 600) | tee -a "$results"

echo "== soak: 50 faulted or interrupted updates over TCP/IP and 50 over USB, seeded, beside a CPU load of its own"
# Two busy loops for the soak's duration: the processors are busy, as on a
# loaded machine, and every promise must hold all the same.
load=()
for _ in 1 2; do
  (end=$((SECONDS + 3600)); while [ "$SECONDS" -lt "$end" ]; do :; done) &
  load+=($!)
done
soak=0
bash bench/update_soak.sh build/bin 50 20261213 both || soak=$?
kill "${load[@]}" 2>/dev/null || true
wait "${load[@]}" 2>/dev/null || true
[ "$soak" -eq 0 ] || exit "$soak"

echo "== without the network layer: everything else builds, and the engine's and object interface's tests pass"
bash scripts/build.sh nonet
(cd build-nonet && ctest -j "$(nproc)" --output-on-failure --timeout 600 \
  -R '^(Core|Platform|Fifo|Stream|Crc8|Cobs|CobsStream|SerialStream|SocketStream|Link|TcpLink|Discovery|Objects|ObjectsRouted|ObjectsNoLink|Storage|Streaming|StreamingRouted|CallbacksCallingTheirLink|StreamTableFootprint)\.') | tee -a "$results"
# Nothing of the network layer or CZMQ is in it.
if nm -C build-nonet/bin/Updater | grep -q 'aServer_\|zsock_'; then echo "network layer linked without it" >&2; exit 1; fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash scripts/build.sh asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest -j "$(nproc)" --output-on-failure --timeout 900) | tee -a "$results"

echo "== ThreadSanitizer build: the threaded parts (packet FIFOs, streams, the link engine, the object interface, USB, updates, recovery, streaming, the network broker)"
# The USB tests run against the normal build's simulator (see tests/CMakeLists.txt).
BUILD_TARGETS="fifo_test stream_test link_test object_test usb_test usb_holder no_libusb Updater upgrade_test update_e2e_test usb_update_test recovery_test recovery_e2e_test storage_test streaming_test broker_test sharing_e2e_test orvane-sim orvane-share live_values" \
  bash scripts/build.sh tsan -DUPDATER_USB_SIM="$PWD/build/bin/orvane-sim"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd build-tsan && ctest -j "$(nproc)" --output-on-failure --timeout 900 \
  -R '^(Fifo|Stream|Crc8|Cobs|CobsStream|SerialStream|SocketStream|Link|TcpLink|Objects|ObjectsRouted|ObjectsNoLink|Usb|Upgrade|UpdateE2E|UsbUpdate|IspRom|Recovery|Storage|Streaming|StreamingRouted|CallbacksCallingTheirLink|Broker|BrokerLifetime|BareBroker|Multicast|MulticastDiscovery|BeaconInterface|SharingE2E)\.') | tee -a "$results"

echo "== libFuzzer targets, a short fixed number of runs each"
bash scripts/fuzz.sh

echo "== Debian packages: built, installed with apt, run against each other, removed (as root)"
bash scripts/check-packages.sh

# One line for all three builds together, from what ctest reported.
awk '/tests failed out of/ { failed += $(NF-5); total += $NF }
     END { printf "\nall builds: %d passed, %d failed\n", total - failed, failed }' "$results"
