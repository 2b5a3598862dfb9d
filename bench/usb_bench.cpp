// usb_bench: the USB link under the simulator's USB emulation. Run it with
// bench/usb_bench.sh, which starts it under orvane-sim --run. Prints:
//   - a request and reply through the link engine (debug echo) beside a bare
//     libusb OUT->IN echo of the same packet to another module, same run;
//   - the CPU an idle USB link costs this process and the simulator.
#include <libusb-1.0/libusb.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "BareUsb.h"
#include "aLink.h"
#include "aStreamUSB.h"
#include "aUEI.h"

namespace {

using Clock = std::chrono::steady_clock;
// Timed rounds per path; the 100 warm-up rounds before them are not counted.
const int kRounds = 2000;
// Module address carried by each request: the engine packet's address and the first byte of the
// bare frame.
const uint8_t kAddress = 6;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts the samples in place, so the median is element size/2 and p99 is element size*99/100: with
// 2000 samples, elements 1000 and 1980. The vector must not be empty.
void report(const char* what, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    printf("%-34s median %7.1f us  mean %7.1f us  p99 %7.1f us  (%zu rounds)\n", what, samples[samples.size() / 2],
           sum / static_cast<double>(samples.size()), samples[samples.size() * 99 / 100], samples.size());
}

// User plus system CPU time of this process, seconds and microseconds added separately.
double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process (the simulator), from /proc.
double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may hold spaces, so parsing starts after the last
    // ')'; an unreadable or missing file gives 0.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skips ") " so the first field is the process state; fields[11] and fields[12] are then utime
    // and stime, in clock ticks.
    size_t at = close + 2;
    while (at < text.size()) {
        size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

const uint8_t kPayload[6] = {cmdDEBUG, 1, 2, 3, 4, 5};

// Sends the debug packet, frees the request, then waits up to 1000 ms for the first packet with
// the payload's size and the debug command byte; true only if one arrived.
bool engineRound(aLinkId link) {
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof kPayload, kPayload);
    aLink_PutPacket(link, request);
    aPacket_Destroy(&request);
    aPacket* reply = aLink_AwaitFirst(
        link, [](const aPacket* p, void*) { return p->dataSize == sizeof kPayload && p->data[0] == cmdDEBUG; }, nullptr,
        1000);
    bool ok = reply != nullptr;
    aPacket_Destroy(&reply);
    return ok;
}

// The same packet written and read with libusb alone, on the device with that serial string.
struct Bare {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;

    bool Open(const char* serial) {
        if (libusb_init(&context) != 0) return false;
        handle = OpenBareUsb(context, serial);
        return handle != nullptr;
    }
    bool Round() {
        // Frame is the address, the payload length, then the 6 payload bytes: 8 bytes out on
        // endpoint 0x01.
        uint8_t bytes[2 + sizeof kPayload] = {kAddress, sizeof kPayload};
        memcpy(bytes + 2, kPayload, sizeof kPayload);
        int sent = 0;
        if (libusb_bulk_transfer(handle, 0x01, bytes, sizeof bytes, &sent, 1000) != 0) return false;
        uint8_t in[1024];
        int got = 0, total = 0;
        // The echo may come back in several IN transfers on 0x81, so reads continue until at least
        // the 8 bytes sent are in; a failed or 1000 ms timed-out transfer fails the round.
        while (total < static_cast<int>(sizeof bytes)) {
            if (libusb_bulk_transfer(handle, 0x81, in, sizeof in, &got, 1000) != 0) return false;
            total += got;
        }
        return true;
    }
    // The handle is released and closed before its context is exited.
    ~Bare() {
        if (handle) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (context) libusb_exit(context);
    }
};

} // namespace

int main(int argc, char** argv) {
    bool idleOnly = argc > 1 && strcmp(argv[1], "--idle-only") == 0;
    // The engine link uses module 0012AB3F, while the bare echo opens 40F5849A, so the two paths
    // never share a device.
    aLinkId link = aLink_CreateUSB(0x0012AB3F);
    if (!link) {
        fprintf(stderr, "usb_bench: no USB link to 0012AB3F (run it with bench/usb_bench.sh)\n");
        return 1;
    }
    if (!idleOnly) {
        Bare bare;
        if (!bare.Open("40F5849A")) {
            fprintf(stderr, "usb_bench: cannot open 40F5849A with libusb\n");
            return 1;
        }
        std::vector<double> engine, plain;
        // Warm-up results are ignored.
        for (int i = 0; i < 100; ++i)
            engineRound(link), bare.Round(); // warm up
        // Both paths are timed in the same iteration, one after the other, so they see the same
        // load; any failed round ends the program with 1.
        for (int i = 0; i < kRounds; ++i) {
            auto t0 = Clock::now();
            if (!engineRound(link)) return 1;
            auto t1 = Clock::now();
            if (!bare.Round()) return 1;
            auto t2 = Clock::now();
            engine.push_back(micros(t1 - t0));
            plain.push_back(micros(t2 - t1));
        }
        report("request/reply through the engine", engine);
        report("bare libusb OUT->IN echo", plain);
        // report already sorted both vectors, so the copies' middle elements are the medians.
        std::vector<double> e = engine, p = plain;
        printf("engine / bare (median): %.2f\n", e[e.size() / 2] / p[p.size() / 2]);
    }
    // Idle: the link's reader waits on its IN transfer.
    const double seconds = 3;
    // The simulator is this process's parent, since the script starts us under orvane-sim --run.
    pid_t simulator = getppid();
    double self0 = cpuSeconds(), sim0 = processCpuSeconds(simulator);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    double self1 = cpuSeconds(), sim1 = processCpuSeconds(simulator);
    // Share of a core is CPU seconds used over wall seconds: 0.03 s over 3 s prints 1.0%.
    printf("idle USB link for %.0f s: this process %.1f%% of a core, simulator %.1f%% of a core\n", seconds,
           100 * (self1 - self0) / seconds, 100 * (sim1 - sim0) / seconds);
    aLink_Destroy(&link);
    return 0;
}
