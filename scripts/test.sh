#!/usr/bin/env bash
# Runs every test: installs what is missing, then builds and runs the suite
# normally and under AddressSanitizer + UndefinedBehaviorSanitizer, the
# threaded parts under ThreadSanitizer, and each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

bash scripts/install-deps.sh

echo "== normal build"
bash scripts/build.sh normal
(cd build && ctest -j "$(nproc)" --output-on-failure --timeout 600) | tee -a "$results"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash scripts/build.sh asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd build-asan && ctest -j "$(nproc)" --output-on-failure --timeout 900) | tee -a "$results"

echo "== ThreadSanitizer build: the threaded parts (packet FIFOs, streams, the link engine, the object interface)"
BUILD_TARGETS="fifo_test stream_test link_test object_test orvane-sim usb_test usb_holder Updater" bash scripts/build.sh tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd build-tsan && ctest -j "$(nproc)" --output-on-failure --timeout 900 -R '^(Fifo|Stream|Crc8|Cobs|CobsStream|SerialStream|SocketStream|Link|Objects|ObjectsRouted|ObjectsNoLink)\.') | tee -a "$results"

# The USB transport under ThreadSanitizer, against the virtual bus. The simulator
# comes from the normal build: GLib and umockdev synchronise in ways the
# sanitizer cannot see, and it is the library in the test that is checked here.
echo "== ThreadSanitizer build: the USB transport against the virtual USB bus"
status=0
TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$PWD/tests/usb/tsan.supp" \
  tests/usb/run-with-usb-sim.sh build/bin/orvane-sim tests/data/usb_fleet.txt build-tsan/bin/usb_test || status=$?
if [ "$status" -eq 0 ]; then
  echo "100% tests passed, 0 tests failed out of 1" | tee -a "$results"
elif [ "$status" -eq 77 ]; then
  echo "(skipped: no USB emulation)"
else
  echo "USB tests under ThreadSanitizer failed (status $status)"
  exit 1
fi

echo "== libFuzzer targets, a short fixed number of runs each"
bash scripts/fuzz.sh

# One line for all three builds together.
awk '/tests failed out of/ { failed += $(NF-5); total += $NF }
     END { printf "\nall builds: %d passed, %d failed\n", total - failed, failed }' "$results"
