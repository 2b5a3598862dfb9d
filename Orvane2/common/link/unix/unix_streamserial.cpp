/*
 * unix_streamserial: serial ports through termios.
 */
#include "aStreamSerial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "aStream_CobsEncoding.h"

#define aSERIAL_CHECK 0xBEEF

namespace {

const speed_t kSpeeds[aSERIAL_BAUD_CODES] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
const uint32_t kRates[aSERIAL_BAUD_CODES] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

struct SerialRef {
    uint32_t baudCode;           // index into the baud table
    char path[aSERIAL_PATH_MAX]; // the device path
    int descriptor;              // open port, -1 when closed
    struct termios saved;        // settings before opening, restored on close
    struct termios working;      // settings applied
    uint16_t check;              // 0xBEEF while valid
};

bool valid(const SerialRef* ref) {
    return ref != nullptr && ref->check == aSERIAL_CHECK;
}

aErr sStreamOpenSerial(SerialRef* ref, uint32_t parity, uint32_t dataBits, uint32_t stopBits) {
    int fd = open(ref->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? aErrNotFound : errno == EACCES ? aErrPermission : aErrIO;
    ref->descriptor = fd;
    if (fcntl(fd, F_SETFL, 0) != 0) return aErrIO;
    if (tcgetattr(fd, &ref->saved) != 0) return aErrIO;
    ref->working = ref->saved;
    struct termios& t = ref->working;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0);
    if (dataBits == 0)
        t.c_cflag |= CS8;
    else if (dataBits == 1)
        t.c_cflag |= CS7;
    else
        return aErrParam;
    if (stopBits == 1)
        t.c_cflag |= CSTOPB;
    else if (stopBits != 0)
        return aErrParam;
    cfsetispeed(&t, kSpeeds[ref->baudCode]);
    cfsetospeed(&t, kSpeeds[ref->baudCode]);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return aErrIO;
    if (tcflush(fd, TCIOFLUSH) != 0) return aErrIO;
    return aErrNone;
}

// True when the port has hung up (an unplugged adapter, a closed pseudo-terminal).
bool hungUp(int descriptor) {
    struct pollfd p = {descriptor, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// A read of 0 is "nothing yet" on a live port (VMIN and VTIME are 0), but the
// end of the line on one that hung up: that must reach the link as aErrIO, or
// its reader would spin on the dead port and its waits would never end.
aErr sSerialGet(uint8_t* byte, aStreamRef reference) {
    SerialRef* ref = static_cast<SerialRef*>(reference);
    if (!valid(ref) || byte == nullptr) return aErrParam;
    ssize_t n = read(ref->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return hungUp(ref->descriptor) ? aErrIO : aErrNotReady;
    if (errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

// The get under a packetized stream: sleeps in poll() until the port is readable.
aErr sSerialGetWaiting(uint8_t* byte, aStreamRef reference) {
    SerialRef* ref = static_cast<SerialRef*>(reference);
    if (!valid(ref) || byte == nullptr) return aErrParam;
    struct pollfd p = {ref->descriptor, POLLIN, 0};
    int ready = poll(&p, 1, aSERIAL_GET_WAIT_MS);
    if (ready == 0) return aErrNotReady;
    if (ready < 0) return errno == EINTR ? aErrNotReady : aErrIO;
    // Bytes that arrived before a hang-up are still handed out; after them the
    // hang-up is reported. A port that polls readable and reads 0 has ended.
    if (!(p.revents & POLLIN)) return aErrIO;
    ssize_t n = read(ref->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) return aErrIO;
    if (errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr sSerialWrite(const uint8_t* bytes, size_t count, aStreamRef reference) {
    SerialRef* ref = static_cast<SerialRef*>(reference);
    if (!valid(ref) || bytes == nullptr) return aErrParam;
    ssize_t n = write(ref->descriptor, bytes, count);
    if (n < 0 || static_cast<size_t>(n) != count) return aErrIO;
    tcdrain(ref->descriptor);
    return aErrNone;
}

aErr sSerialPut(const uint8_t* byte, aStreamRef reference) {
    return sSerialWrite(byte, 1, reference);
}

aErr sSerialDelete(aStreamRef reference) {
    SerialRef* ref = static_cast<SerialRef*>(reference);
    if (!valid(ref)) return aErrParam;
    if (ref->descriptor >= 0) {
        tcsetattr(ref->descriptor, TCSANOW, &ref->saved);
        close(ref->descriptor);
        ref->descriptor = -1;
    }
    memset(&ref->saved, 0, sizeof ref->saved);
    memset(&ref->working, 0, sizeof ref->working);
    ref->check = 0;
    free(ref);
    return aErrNone;
}

// Checks the arguments and opens the port; the reference is freed on failure.
aErr openPort(const char* port, uint32_t baudCode, uint32_t parity, uint32_t dataBits, uint32_t stopBits,
              aStream** stream, SerialRef** out) {
    if (port == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1) return aErrResource;
    *stream = nullptr;
    // Speed 0 would hang the line up, and a cut path would name another device.
    if (baudCode >= aSERIAL_BAUD_CODES || strnlen(port, aSERIAL_PATH_MAX) >= aSERIAL_PATH_MAX) return aErrParam;
    SerialRef* ref = static_cast<SerialRef*>(calloc(1, sizeof(SerialRef)));
    if (!ref) return aErrResource;
    ref->baudCode = baudCode;
    strcpy(ref->path, port);
    ref->descriptor = -1;
    ref->check = aSERIAL_CHECK;
    aErr err = sStreamOpenSerial(ref, parity, dataBits, stopBits);
    if (err != aErrNone) {
        sSerialDelete(ref);
        return err;
    }
    *out = ref;
    return aErrNone;
}

} // namespace

int aStream_SerialBaudCode(uint32_t baudRate) {
    for (int code = 0; code < aSERIAL_BAUD_CODES; ++code)
        if (kRates[code] == baudRate) return code;
    return -1;
}

aErr aStream_CreateSerial(const char* port, uint32_t baudCode, uint32_t parity, uint32_t dataBits, uint32_t stopBits,
                          aStream** stream) {
    SerialRef* ref = nullptr;
    aErr err = openPort(port, baudCode, parity, dataBits, stopBits, stream, &ref);
    if (err != aErrNone) return err;
    *stream = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, ref);
    if (!*stream) {
        sSerialDelete(ref);
        return aErrResource;
    }
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* port, uint32_t baudCode, uint32_t parity, uint32_t dataBits,
                                     uint32_t stopBits, aStream** stream) {
    SerialRef* ref = nullptr;
    aErr err = openPort(port, baudCode, parity, dataBits, stopBits, stream, &ref);
    if (err != aErrNone) return err;
    err = aStream_CreateCobsEncoding(sSerialGetWaiting, sSerialPut, sSerialWrite, sSerialDelete, ref, stream);
    if (err != aErrNone) sSerialDelete(ref);
    return err;
}
