// update_bench: a whole firmware update (loader stage, then firmware stage and
// REBOOT) of a 1 MiB image, through the update flow's own transfer stages,
// beside the protocol's floor measured in the same run: the round trips the
// protocol needs times one bare round trip on the same kind of link.
//
//   update_bench tcp    simulated modules on loopback TCP, in this process; the
//                       floor is a bare TCP ping-pong between two sockets
//   update_bench usb    under orvane-sim --run (bench/update_bench.sh): modules on
//                       the virtual USB bus; the floor is a bare libusb echo that
//                       keeps an IN transfer posted, as the link engine does
//
// Modes: packets (26-byte DATA, one reply each), byte arrays (one UEI per
// piece), byte arrays with pooled packets.
#include <arpa/inet.h>
#include <libusb-1.0/libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BareUsb.h"
#include "DezeFile.h"
#include "DezeImage.h"
#include "Log.h"
#include "Module.h"
#include "Simulator.h"
#include "Transfer.h"
#include "UpdaterDisplayInterface.h"
#include "aStreamUSB.h"

using Clock = std::chrono::steady_clock;
using Tavrin::Orvane::Module;

namespace {

const size_t kImageBytes = 1 << 20;
const uint16_t kBlockSize = 4096;

class Quiet : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A 1 MiB image: a 4 KiB loader and four firmware blocks of 256 KiB.
DezeFile makeImage(const std::string& model) {
    deze::Image image;
    image.blocks.push_back(deze::InfoBlock("99528558", "2.11.0", "00000000", model));
    image.blocks.push_back(deze::AddressedBlock(deze::Loader, 0x20000000, deze::CodeLike(1, 4096), 1));
    for (uint32_t i = 0; i < 4; ++i)
        image.blocks.push_back(
            deze::AddressedBlock(deze::Firmware, i * 0x40000, deze::CodeLike(2 + i, kImageBytes / 4)));
    std::vector<uint8_t> bytes = deze::Compose(image);
    return DezeFile::FromBytes(bytes.data(), bytes.size(), "bench.deze");
}

struct Result {
    double seconds = 0;  // the whole update
    double transfer = 0; // until the REBOOT request reached the device (0: not known)
    double cpu = 0;
    long roundTrips = 0; // requests that await a reply
    bool ok = false;
};

// One whole update of a connected module.
Result update(Module& module, const DezeFile& image, bool uei) {
    Quiet display;
    double cpu = cpuSeconds();
    Clock::time_point start = Clock::now();
    aErr err = flow::_transfer_loader(display, module, image);
    if (err == aErrNone) err = flow::_transfer_firmware(display, module, image, false, uei);
    Result r;
    r.seconds = seconds(Clock::now() - start);
    r.cpu = cpuSeconds() - cpu;
    r.ok = err == aErrNone;
    return r;
}

// The ratio compares the protocol's part (until REBOOT reached the device, when known: the
// simulator runs in this process) with the floor; the whole update adds the wait for the
// device to drop its link (one 250 ms pause).
void print(const char* mode, const Result& r, double floorRtt) {
    double floor = static_cast<double>(r.roundTrips) * floorRtt;
    double measured = r.transfer > 0 ? r.transfer : r.seconds;
    char transfer[32] = "      -";
    if (r.transfer > 0) snprintf(transfer, sizeof transfer, "%7.3f", r.transfer);
    printf("  %-28s %s s to REBOOT  %7.3f s whole  %6ld round trips  floor %6.3f s  ratio %5.2f  cpu %5.2f s%s\n", mode,
           transfer, r.seconds, r.roundTrips, floor, measured / floor, r.cpu, r.ok ? "" : "  (FAILED)");
}

// --- TCP ---------------------------------------------------------------------

// The calling thread's own user+system seconds so far.
double threadCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// The median round trip; hostCpu, when given, gets the asking side's own CPU
// per round trip: what any host must spend, whatever its design, on one
// request and its reply over this link.
double bareTcpRoundTrip(double* hostCpu = nullptr) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int server = accept(listener, nullptr, nullptr);
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A DATA packet out (30 bytes), its 5-byte reply back: what the protocol exchanges most.
    std::thread echo([server] {
        uint8_t request[30];
        const uint8_t reply[5] = {6, 3, 0x5F, 1, 26};
        for (;;) {
            size_t got = 0;
            while (got < sizeof request) {
                ssize_t n = read(server, request + got, sizeof request - got);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            if (write(server, reply, sizeof reply) != sizeof reply) return;
        }
    });
    uint8_t request[30] = {6, 28, 0x5F, 1};
    uint8_t reply[5];
    // The median of several batches: a machine's scheduling noise moves single batches a lot.
    const int rounds = 3000;
    std::vector<double> batches;
    double cpuBefore = threadCpuSeconds();
    for (int batch = 0; batch < 7; ++batch) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            if (write(client, request, sizeof request) != sizeof request) break;
            size_t got = 0;
            while (got < sizeof reply) {
                ssize_t n = read(client, reply + got, sizeof reply - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        }
        batches.push_back(seconds(Clock::now() - start) / rounds);
    }
    if (hostCpu) *hostCpu = (threadCpuSeconds() - cpuBefore) / (7.0 * rounds);
    std::sort(batches.begin(), batches.end());
    double rtt = batches[batches.size() / 2];
    shutdown(client, SHUT_WR);
    echo.join();
    close(client);
    close(server);
    close(listener);
    return rtt;
}

int runTcp() {
    sim::Simulator simulator;
    struct Mode {
        const char* name;
        bool uei, pooled;
    } modes[] = {{"packets", false, false}, {"byte arrays", true, false}, {"byte arrays, pooled packets", true, true}};
    DezeFile image = makeImage("HubLite2x4");
    double hostCpu = 0;
    double rtt = bareTcpRoundTrip(&hostCpu);
    printf("update of a 1 MiB image over loopback TCP (block size %u)\n", kBlockSize);
    printf("  bare TCP round trip (30 bytes out, 5 back; median of 7 batches): %.1f us, %.1f us of the asking "
           "side's CPU\n",
           rtt * 1e6, hostCpu * 1e6);
    double packetSeconds = 0;
    for (size_t i = 0; i < 3; ++i) {
        sim::ModuleDescription d;
        d.serial = 0x0012AB30 + static_cast<uint32_t>(i);
        d.address = 6;
        d.model = 4;
        d.upgrade.blockSize = kBlockSize;
        d.upgrade.ueiData = modes[i].uei;
        d.upgrade.pooled = modes[i].pooled;
        sim::SimModule& device = simulator.Add(d);
        Module module(6, 0);
        Tavrin::Orvane::aEtherConfig config;
        config.enabled = false;
        config.fallback = false;
        module.setConfig(config);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = d.serial;
        spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
        spec.t.ip.ipPort = simulator.TcpPort(i);
        if (module.connectFromSpec(spec) != aErrNone) {
            fprintf(stderr, "cannot connect\n");
            return 1;
        }
        auto count = [&device] {
            long n = 0;
            for (const auto& entry : device.Upgrader().Requests())
                if (entry.first != 6) n += entry.second; // REBOOT awaits no reply
            return n;
        };
        // When the REBOOT request arrives: the end of the protocol's part.
        Clock::time_point rebootAt{};
        device.SetHandler(95, [&rebootAt](sim::SimModule& m, const sim::Packet& request) {
            if (request.data.size() >= 2 && request.data[1] == 6) rebootAt = Clock::now();
            m.Upgrader().Handle(m, request);
        });
        long before = count();
        Clock::time_point start = Clock::now();
        Result r = update(module, image, modes[i].uei);
        r.roundTrips = count() - before;
        r.transfer = seconds(rebootAt - start);
        print(modes[i].name, r, rtt);
        if (i == 0) packetSeconds = r.seconds;
        if (i > 0) printf("  %-28s %8.2f x faster than packets (whole update)\n", "", packetSeconds / r.seconds);
        module.disconnect();
    }
    double after = bareTcpRoundTrip();
    printf("  bare TCP round trip measured again after the updates: %.1f us\n", after * 1e6);
    return 0;
}

// --- USB ---------------------------------------------------------------------

// A bare echo over libusb with an IN transfer always posted: the debug command
// goes out, its echo comes back, and the IN transfer is posted again at once.
double bareUsbRoundTrip(const char* serialText) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 0;
    libusb_device_handle* handle = OpenBareUsb(context, serialText);
    if (!handle) {
        libusb_exit(context);
        return 0;
    }
    struct In {
        int done = 0;
        int length = 0;
    } in;
    uint8_t buffer[1024];
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    auto post = [&] {
        in.done = 0;
        libusb_fill_bulk_transfer(
            transfer, handle, 0x81, buffer, sizeof buffer,
            [](libusb_transfer* t) {
                In* state = static_cast<In*>(t->user_data);
                state->length = t->actual_length;
                state->done = 1;
            },
            &in, 1000);
        return libusb_submit_transfer(transfer) == 0;
    };
    // 30 bytes out, as a DATA packet; the device's echo comes back.
    uint8_t request[30] = {6, 28, 23};
    const int rounds = 3000;
    bool ok = post();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds && ok; ++i) {
        int sent = 0;
        ok = libusb_bulk_transfer(handle, 0x01, request, sizeof request, &sent, 1000) == 0;
        int got = 0;
        while (ok && got < static_cast<int>(sizeof request)) {
            while (!in.done)
                libusb_handle_events_completed(context, &in.done);
            got += in.length;
            ok = post();
        }
    }
    double rtt = seconds(Clock::now() - start) / rounds;
    libusb_cancel_transfer(transfer);
    while (!in.done)
        libusb_handle_events_completed(context, &in.done);
    libusb_free_transfer(transfer);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return ok ? rtt : 0;
}

int runUsb() {
    double rtt = bareUsbRoundTrip("0000EC00");
    if (rtt <= 0) {
        fprintf(stderr, "no bare USB echo: run this under orvane-sim --run (bench/update_bench.sh)\n");
        return 1;
    }
    DezeFile image = makeImage("HubLite2x4");
    printf("update of a 1 MiB image over the virtual USB bus (block size %u)\n", kBlockSize);
    printf("  bare libusb round trip, IN transfer kept posted (30 bytes each way): %.1f us\n", rtt * 1e6);
    struct Mode {
        const char* name;
        uint32_t serial;
        bool uei;
    } modes[] = {{"packets", 0x0012AB30, false},
                 {"byte arrays", 0x0012AB31, true},
                 {"byte arrays, pooled packets", 0x0012AB32, true}};
    double packetSeconds = 0;
    for (size_t i = 0; i < 3; ++i) {
        Module module(6, 0);
        Tavrin::Orvane::aEtherConfig config;
        config.enabled = false;
        config.fallback = false;
        module.setConfig(config);
        if (module.connect(USB, modes[i].serial) != aErrNone) {
            fprintf(stderr, "cannot connect to %08X\n", modes[i].serial);
            return 1;
        }
        // The simulator runs in another process: the round trips are counted from the image.
        long trips = 0;
        const long pieces = static_cast<long>(kImageBytes / kBlockSize);
        const long loaderChunks = (4096 + 25) / 26;
        trips = 1 + 1 + loaderChunks + 1 + 1; // INIT, PREPARE, DATA..., SUM, LOAD
        trips += 4 + pieces * 2;              // PREPARE per block, SUM and WRITE per piece
        trips += modes[i].uei ? pieces : pieces * ((kBlockSize + 25) / 26);
        if (modes[i].uei) trips += 2; // the capability and protocol-features queries
        Result r = update(module, image, modes[i].uei);
        r.roundTrips = trips;
        print(modes[i].name, r, rtt);
        if (i == 0) packetSeconds = r.seconds;
        if (i > 0) printf("  %-28s %8.2f x faster than packets (whole update)\n", "", packetSeconds / r.seconds);
        module.disconnect();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "tcp";
    Log::SetOutput(stderr);
    if (getenv("UPDATE_BENCH_LOG"))
        Log::ActivatePackage(static_cast<unsigned>(strtoul(getenv("UPDATE_BENCH_LOG"), nullptr, 0)));
    if (mode == "tcp") return runTcp();
    if (mode == "usb") return runUsb();
    fprintf(stderr, "usage: update_bench tcp|usb\n");
    return 2;
}
