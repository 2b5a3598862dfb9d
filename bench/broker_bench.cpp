/*
 * broker_bench: a request and its reply through the network broker beside the
 * same through a direct link, from this process (the link engine's own
 * client, on the short path) and from another process (over TCP, CURVE);
 * beside them the floor: a bare ZeroMQ DEALER-ROUTER echo between two
 * processes over the same transport and security, added to the direct
 * request (what one relay through ZeroMQ cannot go below); then 1, 4 and 16
 * client processes sharing one module through the broker. Simulated modules
 * over TCP on loopback, all in one run. Prints its figures; run it through
 * bench/broker_bench.sh (the broker answers multicast discovery, so it runs
 * in a private network namespace, with a key home of its own).
 *   broker_bench [SECONDS_PER_FIGURE]
 *   broker_bench --client PORT SECONDS START_NS   (one client process)
 *   broker_bench --echo PORT SECONDS START_NS     (one bare echo client process)
 */
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <czmq.h>

#include "Module.h"
#include "Simulator.h"
#include "aNetworkKeys.h"
#include "autoGen_SystemClass_CPP.h"

using namespace Tavrin::Orvane;
using Clock = std::chrono::steady_clock;

namespace {

const uint8_t kAddress = 6;

struct Figures {
    size_t requests = 0;
    double seconds = 0;
    double medianUs = 0;
    double p99Us = 0;
    size_t failures = 0;
};

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// getModel as fast as the module answers, for the given time.
Figures hammer(Module& module, double seconds) {
    SystemClass system;
    system.init(&module, 0);
    std::vector<double> latencies;
    latencies.reserve(200000);
    Figures f;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        uint8_t model = 0;
        if (system.getModel(&model) != aErrNone) ++f.failures;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.requests = latencies.size();
    f.medianUs = percentile(latencies, 0.5);
    f.p99Us = percentile(latencies, 0.99);
    return f;
}

linkSpec tcpSpec(uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = serial;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    return spec;
}

bool connect(Module& module, const linkSpec& spec, bool networking) {
    aEtherConfig config;
    config.enabled = networking;
    config.fallback = false;
    module.setConfig(config);
    return module.connectFromSpec(spec) == aErrNone;
}

linkSpec brokerSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = AETHER_TCPIP;
    spec.serialNumber = 2;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    return spec;
}

// A client process: connects, waits for the common start, hammers, prints its figures.
int clientMain(uint16_t port, double seconds, long long startNs) {
    Module module(kAddress, 0);
    if (!connect(module, brokerSpec(port), true)) return 1;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(startNs)));
    Figures f = hammer(module, seconds);
    printf("%zu %f %f %f %zu\n", f.requests, f.seconds, f.medianUs, f.p99Us, f.failures);
    module.disconnect();
    return 0;
}

// The bare echo's client: a DEALER with this user's client key, a 7-byte
// frame (a request's size) out and back, as fast as it comes back.
int echoMain(uint16_t port, double seconds, long long startNs) {
    std::string reason;
    zcert_t* mine = aNetworkKeys_Certificate("client", &reason);
    zcert_t* broker = aNetworkKeys_Certificate("broker", &reason);
    if (!mine || !broker) return 1;
    zsock_t* dealer = zsock_new(ZMQ_DEALER);
    zcert_apply(mine, dealer);
    zsock_set_curve_serverkey(dealer, zcert_public_txt(broker));
    zsock_set_rcvtimeo(dealer, 2000);
    zsock_connect(dealer, "tcp://127.0.0.1:%u", port);
    const uint8_t request[7] = {kAddress, 5, 3, 0x48, 0x20, 0, 0};
    std::vector<double> latencies;
    Figures f;
    auto once = [&] {
        zframe_t* out = zframe_new(request, sizeof request);
        zframe_send(&out, dealer, 0);
        zframe_t* in = zframe_recv(dealer);
        bool ok = in != nullptr;
        zframe_destroy(&in);
        return ok;
    };
    if (!once()) return 1; // connected, handshake done
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(startNs)));
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!once()) ++f.failures;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.requests = latencies.size();
    f.medianUs = percentile(latencies, 0.5);
    f.p99Us = percentile(latencies, 0.99);
    printf("%zu %f %f %f %zu\n", f.requests, f.seconds, f.medianUs, f.p99Us, f.failures);
    zsock_destroy(&dealer);
    zcert_destroy(&mine);
    zcert_destroy(&broker);
    return 0;
}

// The bare echo's server: a ROUTER with the broker's certificate, admitting
// what the process's handler admits (the brokers' allow-list), sending each
// frame back to its sender. Runs until stop.
void echoServer(std::atomic<bool>& stop, std::atomic<int>& port) {
    std::string reason;
    zcert_t* cert = aNetworkKeys_Certificate("broker", &reason);
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    zcert_apply(cert, router);
    zsock_set_curve_server(router, 1);
    zsock_set_zap_domain(router, "orvane2");
    zsock_set_rcvtimeo(router, 100);
    port = zsock_bind(router, "tcp://127.0.0.1:*");
    while (!stop) {
        zmsg_t* message = zmsg_recv(router);
        if (message) zmsg_send(&message, router);
    }
    zsock_destroy(&router);
    zcert_destroy(&cert);
}

// Runs count client processes at once (mode --client or --echo); their figures, or empty on failure.
std::vector<Figures> clientProcesses(const char* self, int count, uint16_t port, double seconds,
                                     const char* mode = "--client") {
    long long start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          (Clock::now() + std::chrono::milliseconds(1500 + 100 * count)).time_since_epoch())
                          .count();
    std::vector<std::pair<pid_t, FILE*>> children;
    for (int i = 0; i < count; ++i) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string portText = std::to_string(port), secondsText = std::to_string(seconds),
                    startText = std::to_string(start);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), &portText[0],
                        &secondsText[0],         &startText[0],           nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            return {};
        }
        children.push_back({pid, fdopen(fds[0], "r")});
    }
    std::vector<Figures> figures;
    for (auto& child : children) {
        Figures f;
        bool read = fscanf(child.second, "%zu %lf %lf %lf %zu", &f.requests, &f.seconds, &f.medianUs, &f.p99Us,
                           &f.failures) == 5;
        fclose(child.second);
        int status = 0;
        waitpid(child.first, &status, 0);
        if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0) figures.push_back(f);
    }
    if (figures.size() != static_cast<size_t>(count)) return {};
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--client")
        return clientMain(static_cast<uint16_t>(atoi(argv[2])), atof(argv[3]), atoll(argv[4]));
    if (argc == 5 && std::string(argv[1]) == "--echo")
        return echoMain(static_cast<uint16_t>(atoi(argv[2])), atof(argv[3]), atoll(argv[4]));
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    sim::Simulator simulator;
    for (uint32_t serial : {1u, 2u}) {
        sim::ModuleDescription d;
        d.serial = serial;
        d.address = kAddress;
        d.model = 4;
        simulator.Add(d);
    }
    Module direct(kAddress, 0), served(kAddress, 0);
    if (!connect(direct, tcpSpec(1, simulator.TcpPort(0)), false) ||
        !connect(served, tcpSpec(2, simulator.TcpPort(1)), true)) {
        fprintf(stderr, "broker_bench: cannot connect to the simulated modules\n");
        return 1;
    }
    aEtherConfig config;
    served.getConfig(&config);
    uint16_t port = config.assignedPort;

    // Round trips, alternating so that both see the same machine.
    printf("One client, request and reply (getModel), %.0f s each, alternating in halves:\n", seconds);
    Figures d1 = hammer(direct, seconds / 2), b1 = hammer(served, seconds / 2);
    Figures d2 = hammer(direct, seconds / 2), b2 = hammer(served, seconds / 2);
    // The broker's client process and the bare echo's, alternating in halves
    // as well: the machine changes under a run, and both must see the same.
    std::atomic<bool> stopEcho{false};
    std::atomic<int> echoPort{0};
    std::thread echo(echoServer, std::ref(stopEcho), std::ref(echoPort));
    while (echoPort == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<Figures> other, bare;
    for (int half = 0; half < 2 && echoPort > 0; ++half) {
        for (const Figures& f : clientProcesses(argv[0], 1, port, seconds / 2))
            other.push_back(f);
        for (const Figures& f : clientProcesses(argv[0], 1, static_cast<uint16_t>(echoPort), seconds / 2, "--echo"))
            bare.push_back(f);
    }
    stopEcho = true;
    echo.join();
    if (other.size() != 2 || bare.size() != 2) {
        fprintf(stderr, "broker_bench: a client process failed\n");
        return 1;
    }
    // Each pair of halves as one figure: rates from the sums, medians averaged.
    auto joined = [](const std::vector<Figures>& halves) {
        Figures f;
        for (const Figures& h : halves) {
            f.requests += h.requests;
            f.seconds += h.seconds;
            f.medianUs += h.medianUs / 2;
            f.p99Us = std::max(f.p99Us, h.p99Us);
            f.failures += h.failures;
        }
        return f;
    };
    other = {joined(other)};
    bare = {joined(bare)};
    auto rate = [](const Figures& a, const Figures& b) { return (a.requests + b.requests) / (a.seconds + b.seconds); };
    double directRate = rate(d1, d2), brokerRate = rate(b1, b2);
    double directMedian = (d1.medianUs + d2.medianUs) / 2, brokerMedian = (b1.medianUs + b2.medianUs) / 2;
    const Figures& o = other[0];
    printf("  %-36s %10s %12s %10s %9s %16s\n", "", "requests/s", "median (us)", "p99 (us)", "failures",
           "median / direct");
    printf("  %-36s %10.0f %12.1f %10.1f %9zu %16s\n", "direct link", directRate, directMedian,
           std::max(d1.p99Us, d2.p99Us), d1.failures + d2.failures, "1.00");
    printf("  %-36s %10.0f %12.1f %10.1f %9zu %16.2f\n", "broker, from its own process", brokerRate, brokerMedian,
           std::max(b1.p99Us, b2.p99Us), b1.failures + b2.failures, brokerMedian / directMedian);
    printf("  %-36s %10.0f %12.1f %10.1f %9zu %16.2f\n", "broker, from another process (TCP)", o.requests / o.seconds,
           o.medianUs, o.p99Us, o.failures, o.medianUs / directMedian);
    const Figures& e = bare[0];
    double floor = directMedian + e.medianUs;
    printf("  %-36s %10.0f %12.1f %10.1f %9zu %16s\n", "bare ZeroMQ echo, another process", e.requests / e.seconds,
           e.medianUs, e.p99Us, e.failures, "");
    printf("\n  the short path in the broker's process:   %.2f x direct (at most 1.3)\n", brokerMedian / directMedian);
    printf("  floor (direct + bare echo):               %.1f us\n", floor);
    printf("  from another process, over the floor:     %.2f x (at most 1.15)\n", o.medianUs / floor);

    printf("\nClient processes sharing one module through its broker, each as fast as it can, %.0f s:\n", seconds);
    printf("  %-8s %12s %22s %24s %9s\n", "clients", "requests/s", "per client (min..max)", "p99 per client (us)",
           "failures");
    double single = 0;
    for (int clients : {1, 4, 16}) {
        std::vector<Figures> figures = clientProcesses(argv[0], clients, port, seconds);
        if (figures.empty()) {
            fprintf(stderr, "broker_bench: a client process failed\n");
            return 1;
        }
        double total = 0, worstP99 = 0, bestP99 = 1e18;
        size_t least = SIZE_MAX, most = 0, failures = 0;
        for (const Figures& f : figures) {
            total += f.requests / f.seconds;
            least = std::min(least, f.requests);
            most = std::max(most, f.requests);
            worstP99 = std::max(worstP99, f.p99Us);
            bestP99 = std::min(bestP99, f.p99Us);
            failures += f.failures;
        }
        if (clients == 1) single = total;
        char spread[64], p99[64];
        snprintf(spread, sizeof spread, "%zu..%zu", least, most);
        snprintf(p99, sizeof p99, "%.0f..%.0f", bestP99, worstP99);
        printf("  %-8d %12.0f %22s %24s %9zu   (%.2fx one client)\n", clients, total, spread, p99, failures,
               total / single);
    }
    served.disconnect();
    direct.disconnect();
    return 0;
}
