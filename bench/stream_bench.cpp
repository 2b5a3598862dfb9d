// Streaming from one module over TCP: samples a second that reach their
// callbacks, the latency from a sample's making to its callback (median and
// 99th percentile), and the CPU the link spends, each beside a bare socket
// reader of the same stream measured in the same run. bench/stream_bench.sh
// starts the simulator with two modules streaming at the chosen rate.
//   stream_bench LINK_PORT RAW_PORT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Module.h"

using namespace Tavrin::Orvane;

namespace {

const uint8_t kAddress = 6, kSystem = 3, kOption = 16;

uint64_t nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct Figures {
    double perSecond = 0, cpu = 0;
    uint64_t samples = 0, dropped = 0, p50 = 0, p99 = 0;
};

void percentiles(std::vector<uint64_t>& latency, Figures& f) {
    if (latency.empty()) return;
    std::sort(latency.begin(), latency.end());
    f.p50 = latency[latency.size() / 2];
    f.p99 = latency[latency.size() * 99 / 100];
}

uint64_t sampleTime(const uint8_t* data) {
    uint64_t high = uint64_t(data[4]) << 24 | uint64_t(data[5]) << 16 | uint64_t(data[6]) << 8 | data[7];
    uint64_t low = uint64_t(data[8]) << 24 | uint64_t(data[9]) << 16 | uint64_t(data[10]) << 8 | data[11];
    return high << 32 | low;
}

// The baseline: the module's packets read straight off the socket.
Figures bare(uint16_t port, int seconds) {
    Figures f;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return f;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint8_t enable[] = {kAddress, 7, 93, 0x81, 0x20, kAddress, kSystem, kOption, 0};
    if (write(fd, enable, sizeof enable) != sizeof enable) return f;
    std::vector<uint64_t> latency;
    std::vector<uint8_t> pending;
    uint8_t buffer[65536];
    double cpu0 = cpuSeconds();
    uint64_t start = nowUs(), end = start + static_cast<uint64_t>(seconds) * 1000000;
    while (nowUs() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        uint64_t arrived = nowUs();
        pending.insert(pending.end(), buffer, buffer + n);
        size_t at = 0;
        while (pending.size() - at >= 2 && pending.size() - at >= 2u + pending[at + 1]) {
            const uint8_t* data = pending.data() + at + 2;
            uint8_t size = pending[at + 1];
            if (size == 17 && data[0] == kSystem && (data[2] & 0x40)) {
                ++f.samples;
                latency.push_back(arrived - sampleTime(data));
            }
            at += 2u + size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
    f.cpu = (cpuSeconds() - cpu0) / seconds;
    f.perSecond = f.samples / static_cast<double>(seconds);
    close(fd);
    percentiles(latency, f);
    return f;
}

struct Collected {
    std::vector<uint64_t> latency;
    std::atomic<uint64_t> count{0};
};

uint8_t collect(const aPacket* packet, void* reference) {
    Collected* c = static_cast<Collected*>(reference);
    uint64_t timestamp = 0;
    if (Link::getStreamSample(packet, &timestamp, nullptr, nullptr) != aErrNone) return 0;
    uint64_t n = c->count.fetch_add(1);
    if (n < c->latency.size()) c->latency[n] = nowUs() - timestamp;
    return 0;
}

Figures throughLink(uint16_t port, int seconds) {
    Figures f;
    Module module(kAddress, 0);
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    module.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    if (module.connectFromSpec(spec) != aErrNone) return f;
    Collected collected;
    collected.latency.resize(4000000);
    Link* link = module.getLink();
    double cpu0 = cpuSeconds();
    if (link->registerStreamCallback(kAddress, kSystem, kOption, 0, true, collect, &collected) != aErrNone) return f;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    link->registerStreamCallback(kAddress, kSystem, kOption, 0, false, StreamCallback(), nullptr);
    f.cpu = (cpuSeconds() - cpu0) / seconds;
    f.samples = collected.count.load();
    f.dropped = link->droppedStreamPackets();
    f.perSecond = f.samples / static_cast<double>(seconds);
    collected.latency.resize(std::min<size_t>(f.samples, collected.latency.size()));
    percentiles(collected.latency, f);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: stream_bench LINK_PORT RAW_PORT SECONDS\n");
        return 2;
    }
    uint16_t linkPort = static_cast<uint16_t>(atoi(argv[1])), rawPort = static_cast<uint16_t>(atoi(argv[2]));
    int seconds = atoi(argv[3]);
    Figures base = bare(rawPort, seconds);
    Figures link = throughLink(linkPort, seconds);
    printf("                      bare socket     through Link    ratio\n");
    printf("samples a second      %11.0f     %11.0f     %.3f\n", base.perSecond, link.perSecond,
           link.perSecond / base.perSecond);
    printf("latency median (us)   %11llu     %11llu     %.2f\n", static_cast<unsigned long long>(base.p50),
           static_cast<unsigned long long>(link.p50), double(link.p50) / std::max<uint64_t>(1, base.p50));
    printf("latency p99 (us)      %11llu     %11llu     %.2f\n", static_cast<unsigned long long>(base.p99),
           static_cast<unsigned long long>(link.p99), double(link.p99) / std::max<uint64_t>(1, base.p99));
    printf("CPU (s per s)         %11.3f     %11.3f     %.2f\n", base.cpu, link.cpu,
           link.cpu / std::max(1e-6, base.cpu));
    printf("dropped by a full callback queue: %llu\n", static_cast<unsigned long long>(link.dropped));
    return 0;
}
