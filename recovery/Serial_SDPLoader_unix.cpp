/*
 * Serial_SDPLoader on POSIX: a raw, non-blocking terminal at 115200 baud.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "Log.h"
#include "Serial_SDPLoader.h"
#include "aTime.h"

struct PrivateSerial_SDPLoader {
    int fd = -1;                // the open port, -1 when closed (0 is a port like any other)
    const char* port;           // the port's path; the caller's
    struct termios settings {}; // what the port was set to
    uint64_t lineFreeAt = 0;    // clock (ms) when what was written has left the line
};

namespace {

// A write that makes no progress for this long has failed.
const uint64_t kWriteStallMs = 1000;
// One read call takes at most this many bytes, so a device that keeps sending cannot hold it.
const size_t kReadLimit = 4096;
const uint64_t kBitsPerSecond = 115200;

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* port) : m_private(new PrivateSerial_SDPLoader) {
    m_private->port = port;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (m_private->fd >= 0) {
        tcflush(m_private->fd, TCIOFLUSH);
        close(m_private->fd);
        m_private->fd = -1;
    }
}

bool Serial_SDPLoader::init() {
    const char* port = m_private->port;
    // An over-long name is refused rather than cut to another port's name.
    if (port == nullptr || strlen(port) >= PATH_MAX) return false;
    int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!isatty(fd)) {
        close(fd);
        return false;
    }
    struct termios& t = m_private->settings;
    memset(&t, 0, sizeof t);
    cfsetospeed(&t, B115200);
    cfsetispeed(&t, B115200);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    m_private->fd = fd;
    aTime_MSSleep(1000);
    tcflush(fd, TCIOFLUSH);
    return true;
}

long Serial_SDPLoader::writeData(const SDPBytes& packet) {
    int fd = m_private->fd;
    if (fd < 0 || packet.size() < 1) return -1;
    const uint8_t* data = packet.data() + 1; // the report ID has no place on the line
    size_t left = packet.size() - 1, done = 0;
    uint64_t lastProgress = aTime_GetMSTicks();
    while (done < left) {
        ssize_t n = write(fd, data + done, left - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            lastProgress = aTime_GetMSTicks();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Serial write failed: %s\n", strerror(errno));
            return -1;
        }
        if (aTime_GetMSTicks() - lastProgress > kWriteStallMs) {
            Log::log(DEBUG_iMXSerial, "Serial write made no progress for %d ms\n", static_cast<int>(kWriteStallMs));
            return -1;
        }
        aTime_MSSleep(1);
    }
    // The port takes the bytes at once, the line carries them at 115200 baud
    // (ten bits each): the ROM cannot answer before they are across.
    uint64_t now = aTime_GetMSTicks();
    uint64_t wire = (done * 10 * 1000 + kBitsPerSecond - 1) / kBitsPerSecond;
    m_private->lineFreeAt = (m_private->lineFreeAt > now ? m_private->lineFreeAt : now) + wire;
    return static_cast<long>(done);
}

long Serial_SDPLoader::readData(SDPBytes& out, uint32_t timeoutMs) {
    int fd = m_private->fd;
    if (fd < 0) return 0;
    // A reply is waited for from the moment the request has left the line.
    uint64_t now = aTime_GetMSTicks();
    if (m_private->lineFreeAt > now) aTime_MSSleep(m_private->lineFreeAt - now);
    aTime_MSSleep(timeoutMs);
    long count = 0;
    uint8_t byte = 0;
    while (static_cast<size_t>(count) < kReadLimit && read(fd, &byte, 1) == 1) {
        out.push_back(byte);
        ++count;
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const SDPBytes& reply, uint32_t index, uint32_t& word) {
    if (index > 15 || reply.size() < (static_cast<size_t>(index) + 2) * 4) return false;
    size_t at = index + 4;
    word |= static_cast<uint32_t>(reply[at]) | static_cast<uint32_t>(reply[at + 1]) << 8 |
            static_cast<uint32_t>(reply[at + 2]) << 16 | static_cast<uint32_t>(reply[at + 3]) << 24;
    return true;
}
