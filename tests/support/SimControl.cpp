/*
 * SimControl: the simulator's control socket, from a test.
 */
#include "SimControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

std::string Control(const std::string& command) {
    const char* path = getenv("ORVANE_SIM_CONTROL");
    if (!path) return "error no control socket";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return "error cannot connect";
    }
    std::string line = command + "\n", reply;
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) reply = "error write";
    char c;
    while (reply.empty() && read(fd, &c, 1) == 1 && c != '\n')
        reply += c;
    while (!reply.empty() && reply.back() != '\n' && read(fd, &c, 1) == 1 && c != '\n')
        reply += c;
    close(fd);
    return reply.rfind("ok", 0) == 0 ? reply.substr(std::min<size_t>(3, reply.size())) : reply;
}
