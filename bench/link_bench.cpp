// The link engine over TCP loopback against the device simulator:
//   - the CPU an idle running link costs (process CPU time over 5 s),
//   - a request and its filtered reply, beside a bare TCP ping-pong of the same bytes,
//   - one-way packet throughput with and without pooled writes, beside a bare socket.
//
//   build/bin/link_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Simulator.h"
#include "aLink.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

sim::ModuleDescription device() {
    sim::ModuleDescription d;
    d.serial = 0x0012AB3F;
    d.address = 6;
    d.model = 4;
    return d;
}

double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

bool modelReply(const aPacket* packet, void*) {
    return packet->dataSize == 4 && packet->data[0] == 3;
}

void BM_IdleLinkCpu(benchmark::State& state) {
    sim::Simulator simulator;
    simulator.Add(device());
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    for (auto _ : state) {
        double before = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_percent_of_a_core"] = 100.0 * (cpuSeconds() - before) / wall;
    }
    aLink_Destroy(&link);
}
BENCHMARK(BM_IdleLinkCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LinkRoundTrip(benchmark::State& state) {
    sim::Simulator simulator;
    simulator.Add(device());
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    const uint8_t getModel[3] = {3, 0x48, 0x20};
    aPacket* request = aPacket_CreateWithData(6, 3, getModel);
    for (auto _ : state) {
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, modelReply, nullptr, 1000);
        if (!reply) state.SkipWithError("no reply");
        aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&request);
    aLink_Destroy(&link);
}
BENCHMARK(BM_LinkRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two plain sockets: 5 bytes out, 6 bytes back, as the request and reply above.
struct SocketPair {
    int client = -1, server = -1, listener = -1;
    SocketPair() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = accept(listener, nullptr, nullptr);
        int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~SocketPair() {
        close(client);
        close(server);
        close(listener);
    }
};

bool readExactly(int fd, uint8_t* buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, buffer + got, count - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void BM_BareTcpPingPong(benchmark::State& state) {
    SocketPair pair;
    std::thread echo([&] {
        uint8_t request[5];
        const uint8_t reply[6] = {6, 4, 3, 8, 0, 4};
        while (readExactly(pair.server, request, sizeof request))
            if (write(pair.server, reply, sizeof reply) != sizeof reply) break;
    });
    const uint8_t request[5] = {6, 3, 3, 0x48, 0x20};
    uint8_t reply[6];
    for (auto _ : state) {
        if (write(pair.client, request, sizeof request) != sizeof request ||
            !readExactly(pair.client, reply, sizeof reply))
            state.SkipWithError("socket failed");
    }
    shutdown(pair.client, SHUT_WR);
    echo.join();
}
BENCHMARK(BM_BareTcpPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Packets of 10 data bytes, sent one way; the run ends when the device has them all.
void BM_LinkThroughput(benchmark::State& state) {
    const int kPackets = 20000;
    bool pooled = state.range(0) != 0;
    sim::Simulator simulator;
    sim::SimModule& module = simulator.Add(device());
    aLinkId link = aLink_CreateTCPIP(0x0012AB3F, kLoopback, simulator.TcpPort(0));
    aLink_EnablePooledPackets(link, pooled);
    const uint8_t data[10] = {0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    aPacket* packet = aPacket_CreateWithData(6, 10, data);
    auto isData = [](const sim::Packet& p) { return p.data.size() == 10; };
    for (auto _ : state) {
        module.ClearReceived();
        for (int i = 0; i < kPackets; ++i) {
            aLink_PutPacket(link, packet);
            // Stay well below the outbound queue's capacity.
            if (i % 250 == 249)
                while (module.Count(isData) + 500 < static_cast<size_t>(i))
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (module.Count(isData) < static_cast<size_t>(kPackets) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.counters["packets_per_second"] =
        benchmark::Counter(static_cast<double>(kPackets) * state.iterations(), benchmark::Counter::kIsRate);
    aPacket_Destroy(&packet);
    aLink_Destroy(&link);
}
BENCHMARK(BM_LinkThroughput)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSocketThroughput(benchmark::State& state) {
    const int kPackets = 20000;
    SocketPair pair;
    std::atomic<long> received{0};
    std::thread reader([&] {
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = read(pair.server, buffer, sizeof buffer)) > 0)
            received += n;
    });
    const uint8_t bytes[12] = {6, 10, 0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (auto _ : state) {
        long target = received + kPackets * 12L;
        for (int i = 0; i < kPackets; ++i)
            if (write(pair.client, bytes, sizeof bytes) != sizeof bytes) state.SkipWithError("write failed");
        while (received < target)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.counters["packets_per_second"] =
        benchmark::Counter(static_cast<double>(kPackets) * state.iterations(), benchmark::Counter::kIsRate);
    shutdown(pair.client, SHUT_WR);
    reader.join();
}
BENCHMARK(BM_BareSocketThroughput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
