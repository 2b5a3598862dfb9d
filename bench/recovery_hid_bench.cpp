// Loading a live loader over USB HID beside the bare cost of its reports.
//
// Runs under orvane-sim with one i.MX part on USB (bench/recovery_bench.sh
// starts it). First the bare figure: status exchanges straight through
// hidapi (one report out, the two reply reports in). Then the serial
// download logic writes a loader of the given size into the ROM's RAM, as a
// recovery does, and the time is set beside the number of reports that takes
// times the bare cost of one report.
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "HID_SDPLoader.h"
#include "SDPLoader.h"

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    size_t loaderBytes = argc > 1 ? strtoul(argv[1], nullptr, 0) : 65536;
    const int kExchanges = 200;
    hid_init();
    hid_device* device = hid_open(0x1FC9, 0x0130, nullptr);
    if (!device) {
        fprintf(stderr, "recovery_hid_bench: no serial download ROM on USB\n");
        return 1;
    }
    SDPBytes status = SDPLoader::_createStatusPacket();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        unsigned char reply[65];
        if (hid_write(device, status.data(), status.size()) < 0) return 1;
        for (int report = 0; report < 2; ++report)
            if (hid_read_timeout(device, reply, sizeof reply, 1000) <= 0) return 1;
    }
    double perReport = msSince(start) / kExchanges / 3;
    hid_close(device);

    SDPLoader loader;
    loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    if (loader.init() != 0) return 1;
    std::vector<uint8_t> bytes(loaderBytes, 0xA5);
    start = Clock::now();
    int result = loader.writeLoader(bytes.data(), bytes.size(), 0x20000000);
    double load = msSince(start);
    if (result != 0) {
        fprintf(stderr, "recovery_hid_bench: the write file failed (%d)\n", result);
        return 1;
    }
    // A status exchange (3 reports), the write file, its data reports, and the completion (2).
    size_t reports = 3 + 1 + (loaderBytes + 1023) / 1024 + 2;
    printf("bare hidapi report (status exchange / 3):  %.3f ms\n", perReport);
    printf("live loader of %zu bytes: %zu reports, floor %.1f ms\n", loaderBytes, reports, reports * perReport);
    printf("load through the serial download logic:   %.1f ms  (%.2fx the floor)\n", load,
           load / (reports * perReport));
    return 0;
}
