/*
 * ControlServer: the simulator's control socket.
 */
#include "ControlServer.h"

#include <dirent.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace sim {

std::string DescribeSegments(const Segments& memory) {
    size_t bytes = 0;
    uint32_t sum = 0;
    for (const auto& segment : memory) {
        bytes += segment.second.size();
        for (uint8_t b : segment.second)
            sum += b;
    }
    char text[64];
    snprintf(text, sizeof text, "%zu %zu %08X", memory.size(), bytes, sum);
    return text;
}

bool WriteSegments(const std::string& path, const Segments& memory) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = true;
    for (const auto& segment : memory) {
        uint32_t address = segment.first, length = static_cast<uint32_t>(segment.second.size());
        const uint8_t header[8] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                                   uint8_t(address),       uint8_t(length >> 24),  uint8_t(length >> 16),
                                   uint8_t(length >> 8),   uint8_t(length)};
        ok = ok && fwrite(header, 1, 8, file) == 8 && fwrite(segment.second.data(), 1, length, file) == length;
    }
    return fclose(file) == 0 && ok;
}

ControlServer::ControlServer(Simulator& simulator, const std::string& path) : m_simulator(simulator), m_path(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("control socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 4) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
        if (m_listener >= 0) close(m_listener);
        throw std::runtime_error("cannot listen on control socket " + path);
    }
    m_thread = std::thread([this] { Serve(); });
}

ControlServer::~ControlServer() {
    char byte = 1;
    ssize_t ignored = write(m_wake[1], &byte, 1);
    (void)ignored;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_listener, m_wake[0], m_wake[1]})
        if (fd >= 0) close(fd);
    unlink(m_path.c_str());
}

void ControlServer::Serve() {
    for (;;) {
        struct pollfd p[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string pending;
        char buffer[256];
        bool open = true;
        while (open) {
            struct pollfd q[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(q, 2, -1) < 0) continue;
            if (q[1].revents) {
                close(client);
                return;
            }
            ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string reply = Execute(pending.substr(0, end)) + "\n";
                pending.erase(0, end + 1);
                if (write(client, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) open = false;
            }
            if (pending.size() > 4096) break; // not a command line
        }
        close(client);
    }
}

std::string ProcessResources() {
    size_t descriptors = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            descriptors++;
        closedir(dir);
        descriptors -= 3; // ".", ".." and the one reading them
    }
    long rssKb = 0;
    if (FILE* status = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, status))
            if (sscanf(line, "VmRSS: %ld", &rssKb) == 1) break;
        fclose(status);
    }
    return std::to_string(descriptors) + " " + std::to_string(rssKb);
}

std::string ControlServer::Execute(const std::string& line) {
    std::istringstream words(line);
    std::string verb, text, extra;
    words >> verb >> text >> extra;
    UsbBus* usb = m_simulator.Usb();
    auto yes = [](bool done) { return std::string(done ? "ok" : "error no such device"); };
    auto module = [this, &text]() -> SimModule* {
        return m_simulator.Find(static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16)));
    };
    if (verb.compare(0, 3, "rom") == 0) {
        uint32_t serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
        if (!m_roms || m_roms->Describe(serial).empty()) return "error no such part";
        std::string error;
        if (verb == "rom") return "ok " + m_roms->Describe(serial);
        if (verb == "rom-fault") return m_roms->SetFault(serial, extra, error) ? "ok" : "error " + error;
        if (verb == "rom-vanish") return yes(m_roms->Vanish(serial));
        if (verb == "rom-reset") return yes(m_roms->Reset(serial));
        if (verb == "rom-isp-pin") return yes(m_roms->SetIspPin(serial, extra == "1"));
        std::vector<uint8_t> flash;
        std::string file = extra;
        if (verb == "rom-ram") {
            // rom-ram SERIAL ADDRESS COUNT [FILE]
            std::string count;
            words >> count >> file;
            uint32_t from = static_cast<uint32_t>(strtoul(extra.c_str(), nullptr, 0));
            if (!m_roms->ImxRam(serial, from, static_cast<uint32_t>(strtoul(count.c_str(), nullptr, 0)), flash))
                return "error no such RAM";
        } else if (verb != "rom-flash" || !m_roms->LpcFlash(serial, flash)) {
            return "error unknown command '" + verb + "'";
        }
        if (!file.empty()) {
            FILE* out = fopen(file.c_str(), "wb");
            bool written = out && fwrite(flash.data(), 1, flash.size(), out) == flash.size();
            if (out) written = fclose(out) == 0 && written;
            if (!written) return "error cannot write " + file;
        }
        uint32_t sum = 0;
        for (uint8_t byte : flash)
            sum += byte;
        char reply[64];
        snprintf(reply, sizeof reply, "ok %zu %08X", flash.size(), sum);
        return reply;
    }
    if (verb == "resources") return "ok " + ProcessResources();
    if (verb == "path") {
        uint32_t serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
        for (size_t i = 0; i < m_simulator.Size(); ++i)
            if (m_simulator.Module(i).Description().serial == serial && !m_simulator.SerialPath(i).empty())
                return "ok " + m_simulator.SerialPath(i);
        return "error no such line";
    }
    if (verb == "present") {
        uint32_t serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
        for (size_t i = 0; i < m_simulator.Size(); ++i)
            if (m_simulator.Module(i).Description().serial == serial)
                return std::string("ok ") + (m_simulator.Present(i) ? "1" : "0");
        return module() ? "ok 1" : "error no such module"; // behind a router: always there
    }
    if (verb == "anonymous-loader" || verb == "chipid") {
        SimModule* m = module();
        if (!m) return "error no such module";
        if (verb == "chipid" && extra.empty()) {
            const uint32_t* w = m->Description().fingerprint;
            char words[40];
            snprintf(words, sizeof words, "%08X:%08X:%08X:%08X", w[0], w[1], w[2], w[3]);
            return std::string("ok ") + words;
        }
        if (extra != "0" && extra != "1") return "error " + verb + " takes 0 or 1";
        if (verb == "chipid")
            m->SetAnswersChipId(extra == "1");
        else
            m->Upgrader().SetAnonymousLoader(extra == "1");
        return "ok";
    }
    if (verb == "heartbeat" || verb == "heartbeats" || verb == "packets") {
        SimModule* m = module();
        if (!m) return "error no such module";
        if (verb == "heartbeat") return yes(m->SendHeartbeat(static_cast<uint8_t>(strtoul(extra.c_str(), nullptr, 0))));
        if (verb == "packets") return "ok " + std::to_string(m->Received().size());
        return "ok " + std::to_string(m->HeartbeatsAnswered()) + " " + std::to_string(m->HeartbeatsWrong());
    }
    if (verb == "fault" || verb == "flash" || verb == "loader" || verb == "firmware" || verb == "requests") {
        SimModule* m = module();
        if (!m) return "error no such module";
        Upgrade& upgrade = m->Upgrader();
        if (verb == "fault") {
            std::string error;
            return upgrade.SetFault(extra, error) ? "ok" : "error " + error;
        }
        if (verb == "firmware") {
            RunningFirmware f = m->Firmware();
            return "ok " + std::to_string(f.major) + "." + std::to_string(f.minor) + "." + std::to_string(f.patch) +
                   " " + std::to_string(f.build) + " " + std::to_string(upgrade.Reboots());
        }
        if (verb == "requests") {
            std::string reply = "ok";
            for (const auto& entry : upgrade.Requests())
                reply += " " + std::to_string(entry.first) + ":" + std::to_string(entry.second);
            return reply;
        }
        Segments memory = verb == "flash" ? upgrade.Flash() : upgrade.LoaderRam();
        if (!extra.empty() && !WriteSegments(extra, memory)) return "error cannot write " + extra;
        return "ok " + DescribeSegments(memory);
    }
    if (!usb) return "error no USB modules";
    if (verb == "unplug") return yes(usb->Unplug(text));
    if (verb == "replug") return yes(usb->Replug(text, extra));
    if (verb == "fail-in") return yes(usb->FailIn(text, atoi(extra.c_str())));
    if (verb == "stall-in") return yes(usb->StallIn(text));
    if (verb == "cleared-halts") return "ok " + std::to_string(usb->ClearedHalts(text));
    if (verb == "claimed") return std::string("ok ") + (usb->Claimed(text) ? "1" : "0");
    if (verb == "out-transfers") {
        std::string reply = "ok";
        for (int size : usb->OutTransfers(text))
            reply += " " + std::to_string(size);
        return reply;
    }
    return "error unknown command '" + verb + "'";
}

} // namespace sim
