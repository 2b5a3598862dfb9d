/*
 * Link: discovery and connection, the module-address query, UEI requests
 * and replies, raw command packets, and the packet log writer.
 */
#include "Link.h"
#include "LinkImpl.h"
#include "StreamFanout.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aFile.h"
#include "aPacketDebug.h"
#include "aTime.h"
#include "discover.h"

namespace Tavrin {
namespace Orvane {

namespace {

// Two threads never create engine links at the same time.
std::mutex linkCreateHelperSerializer;

// Time-out for one reply. The module-address query, every UEI reply and every raw-packet reply
// wait up to one second.
const uint64_t kReplyMs = 1000;
// A byte-array UEI receive whose record buffer exceeds 1000 bytes waits this long instead (see
// receiveUEI).
const uint64_t kLargeBytesReplyMs = 4000;

// Lets the discovery retry and both connect paths test for an aEther link type in the same way.
bool isAether(uint32_t type) {
    return aLINKTYPE_IS_AETHER(type);
}

// Carries the model to match into the enumeration callback and carries back the first matching
// spec. The any flag records whether a match was found, because a value-initialized spec cannot
// show that.
struct ModelFilter {
    uint8_t model;
    linkSpec found;
    bool any;
};

} // namespace

// Writes the engine's packet log to a text file from a thread of its own.
class PacketLogWriter {
  public:
    // Takes over the opened file, which the destructor closes.
    PacketLogWriter(aLinkId link, aFile* file) : m_link(link), m_file(file) {}
    ~PacketLogWriter() {
        // Stop joins the thread before the file is closed, so Run never writes after the close.
        Stop();
        aFile_Close(&m_file);
        // With the check word cleared, a later Start on this object returns at once.
        m_check = 0;
    }
    void Start() {
        // A second Start while the thread runs does nothing. After Stop has joined the thread,
        // Start launches a fresh one.
        if (m_check != kCheck || m_thread.joinable()) return;
        m_enabled = true;
        m_thread = std::thread([this] { Run(); });
    }
    void Stop() {
        // Run tests this flag on every loop, so Stop waits at most for the read in progress or one
        // 5 ms sleep.
        m_enabled = false;
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    void Run() {
        uint8_t record[64];
        while (m_enabled) {
            uint8_t direction = 0;
            size_t length = sizeof record;
            // length is in/out: the record's capacity goes in and the entry's size comes out. On
            // any error the thread sleeps 5 ms and polls again instead of spinning.
            if (aLink_PacketDebug_Read(m_link, &direction, &length, record) != aErrNone) {
                aTime_MSSleep(5);
                continue;
            }
            // Each line starts with the byte count and " > " for sent entries or " < " for every
            // other entry, text entries included. Example: a received record 0x02 0x10 0x00
            // becomes "3 < 0x2 0x10 0x0 ".
            std::string text = std::to_string(length) + (direction == aPACKETLOG_SENT ? " > " : " < ");
            char byte[8];
            for (size_t i = 0; i < length; ++i) {
                // Text entries are copied as characters. Packet bytes become hex without leading
                // zeros, each followed by a space.
                if (direction == aPACKETLOG_TEXT)
                    text += static_cast<char>(record[i]);
                else {
                    snprintf(byte, sizeof byte, "0x%X ", record[i]);
                    text += byte;
                }
            }
            // Each entry ends with CRLF and is written as a whole line in one call.
            text += "\r\n";
            aFile_Write(m_file, reinterpret_cast<const uint8_t*>(text.data()), text.size(), nullptr);
        }
    }

    static const uint16_t kCheck = 0xDEED;
    std::atomic<bool> m_enabled{false}; // the thread runs while set
    uint16_t m_check = kCheck;          // the writer record's check word, 0 once destroyed
    aLinkId m_link;                     // whose log
    aFile* m_file;                      // the text file, appended to
    std::thread m_thread;               // the writer
};

Link::impl::~impl() {}

// A null name becomes empty, and the stored name is cut to its first 1024 characters.
Link::Link(const char* name) : m_impl(new impl()) {
    m_impl->owner = this;
    m_impl->name = std::string(name ? name : "").substr(0, 1024);
}

// Keeps a copy of spec so that connect can run without discovery.
Link::Link(const linkSpec& spec, const char* name) : Link(name) {
    m_impl->specifier.reset(new linkSpec(spec));
}

// Streams stop first so that no callback runs during teardown. The logger thread is joined before
// the engine link it reads from is destroyed.
Link::~Link() {
    stopStreams();
    m_impl->logger.reset();
    if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
}

// A nonzero serialNumber selects one module. With 0, model filters the enumeration, and model 0
// takes the first module of any model.
aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    // Finds a module over one kind of link, stores its specifier and connects. Returns
    // aErrNotFound when nothing matched.
    auto attempt = [&](linkType kind) -> aErr {
        linkSpec* found = nullptr;
        if (serialNumber != 0) {
            found = aDiscovery_FindModule(kind, serialNumber, m_impl->config.networkInterface);
        } else {
            ModelFilter filter{model, {}, false};
            aDiscovery_EnumerateModules(
                kind,
                [](const linkSpec* spec, bool* flag, void* ref) {
                    ModelFilter* f = static_cast<ModelFilter*>(ref);
                    // Returning true skips a module of another model and keeps enumerating.
                    // Returning false with the flag set stops at the first match.
                    if (f->model != 0 && spec->model != f->model) return true;
                    f->found = *spec;
                    f->any = true;
                    *flag = true;
                    return false;
                },
                &filter, m_impl->config.networkInterface);
            // Copies the local spec into an engine-allocated one, so both branches free found with
            // aLinkSpec_Destroy.
            if (filter.any) found = aLinkSpec_Copy(filter.found);
        }
        if (!found) return aErrNotFound;
        // The specifier is replaced before connect runs, so it stays set even when the connect
        // fails.
        m_impl->specifier.reset(new linkSpec(*found));
        aLinkSpec_Destroy(&found);
        return connect();
    };
    aErr err = attempt(type);
    // Only not-found, initialization and connection failures are retried. Any other error is
    // returned unchanged.
    bool retry = err == aErrNotFound || err == aErrInitialization || err == aErrConnection;
    // With fallback on, USB or TCPIP retries as AETHER and aEther retries as USB. Other types
    // never retry. Example: serial 0x1234 not found over USB is looked up again over AETHER.
    if (retry && m_impl->config.fallback && (type == USB || type == TCPIP || isAether(type)))
        err = attempt(isAether(type) ? USB : AETHER);
    return err;
}

aErr Link::connect() {
    // A link that already holds an engine link refuses a second connect until it is disconnected.
    if (m_impl->linkId) return aErrConnection;
    if (!m_impl->specifier) return aErrConfiguration;
    const linkSpec& spec = *m_impl->specifier;
    {
        // The lock covers only link creation. The wait for running status below happens outside
        // it.
        std::lock_guard<std::mutex> guard(linkCreateHelperSerializer);
        if (isAether(spec.type)) {
            // Another process's broker (or this one's): only with networking on.
            if (!m_impl->config.enabled) return aErrConfiguration;
            if (aLink_ConfigureNetwork(m_impl->config.keyHome.c_str(), m_impl->config.plain) != aErrNone)
                return aErrMode;
            // The broker must serve the module asked for, on every (re)connection,
            // and hold the key the specifier names (discovery's).
            m_impl->linkId = aLink_CreateFromSpec(&spec);
        } else {
            // A link type without a transport fails with aErrMode before any link is made.
            if (!aLink_HasTransport(static_cast<linkType>(spec.type))) return aErrMode;
            // A broker needs the network library, which this program may not link.
            if (m_impl->config.enabled && !aLink_HasNetwork()) return aErrMode;
            if (m_impl->config.enabled) aLink_ConfigureNetwork(m_impl->config.keyHome.c_str(), m_impl->config.plain);
            m_impl->linkId = aLink_CreateFromSpec(&spec);
            if (m_impl->linkId && m_impl->config.enabled) {
                // A broker in front of the device: this link is one of its clients.
                uint16_t port = m_impl->config.assignedPort;
                uint32_t face = m_impl->config.networkInterface;
                // port and face are passed in and read back. The values the server reports are
                // kept in the config, so getConfig returns them.
                aLinkId client = aLink_CreateServer(m_impl->linkId, &port, &face, m_impl->config.localOnly);
                if (client) {
                    m_impl->config.assignedPort = port;
                    m_impl->config.networkInterface = face;
                } else {
                    // Without a server the direct link is destroyed and linkId becomes 0 below, so
                    // connect answers aErrConnection.
                    aLink_Destroy(&m_impl->linkId);
                }
                // From here on, linkId names the broker's client link, not the direct link it was
                // built on.
                m_impl->linkId = client;
            }
        }
    }
    if (!m_impl->linkId) return aErrConnection;
    switch (aLink_GetStatus(m_impl->linkId)) {
    case kLinkStatusRunning:
        return aErrNone;
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
        // Polls every 10 ms for up to 200 tries, about two seconds, and then answers
        // aErrConnection. The engine link is kept in either case.
        for (int i = 0; i < 200; ++i) {
            if (aLink_GetStatus(m_impl->linkId) == kLinkStatusRunning) return aErrNone;
            aTime_MSSleep(10);
        }
        return aErrConnection;
    case kLinkStatusStopping:
        return aErrBusy;
    case kLinkStatusInvalid:
    case kLinkStatusIOError:
    case kLinkStatusError:
        return aErrConnection;
    default:
        // Any status not listed above maps to aErrDuplicate.
        return aErrDuplicate;
    }
}

// Uses the engine link of other, whose module routes for this one. other must be connected and
// this link must not be.
aErr Link::connectThroughLinkModule(Link& other) {
    if (!other.m_impl->linkId) return aErrInitialization;
    if (m_impl->linkId) return aErrConnection;
    if (!m_impl->specifier) return aErrConfiguration;
    // The same engine link, one more use: the engine shares by type and serial
    // number, and a client link by its id (the other module's broker).
    std::lock_guard<std::mutex> guard(linkCreateHelperSerializer);
    const linkSpec& spec = *m_impl->specifier;
    // An aEther specifier becomes a client of other's broker at the specifier's IP address and
    // port. With networking off it gets no link.
    if (isAether(spec.type))
        m_impl->linkId = m_impl->config.enabled
                             ? aLink_CreateClient(spec.t.ip.ipAddress, spec.t.ip.ipPort, other.m_impl->linkId)
                             : 0;
    else
        m_impl->linkId = aLink_CreateFromSpec(&spec);
    // Success means the engine returned exactly other's id. A different nonzero id stays in linkId
    // and gives aErrDuplicate, and no id gives aErrConnection.
    return m_impl->linkId == other.m_impl->linkId ? aErrNone : (m_impl->linkId ? aErrDuplicate : aErrConnection);
}

bool Link::isConnected() const {
    // True only while an engine link exists and reports running. A dropped link returns false
    // without being destroyed.
    return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == kLinkStatusRunning;
}

aLinkStatus Link::getStatus() const {
    // Reports kLinkStatusError when there is no engine link.
    return m_impl->linkId ? aLink_GetStatus(m_impl->linkId) : kLinkStatusError;
}

aErr Link::disconnect() {
    // No callback runs once the link is gone, and the engine link (which others
    // may share) keeps no filter of this one's.
    stopStreams();
    // The logger stops before the engine link it reads from is destroyed.
    m_impl->logger.reset();
    if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
    // The specifier and config are kept, so connect can be called again.
    return aErrNone;
}

aErr Link::reset() {
    if (m_impl->linkId) aLink_Reset(m_impl->linkId);
    // The engine starts the link afresh, without its filter: streaming goes on.
    std::lock_guard<std::mutex> serial(m_impl->filterLock);
    // The filter lock keeps updateStreamFilter from changing the filter while it is being put
    // back.
    if (m_impl->streamFilter && m_impl->linkId) StreamFanout::Reinstall(m_impl->linkId);
    return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
    // The address is 0 on every failure path.
    if (address) *address = 0;
    if (!isConnected() || !address) return aErrNotReady;
    static const uint8_t none = 0;
    // The magic packet carries no data. The first dataless packet that arrives within kReplyMs is
    // taken as the answer, and its address is the module's.
    aPacket* magic = aPacket_CreateWithData(aPACKET_MAGIC, 0, &none);
    aLink_PutPacket(m_impl->linkId, magic);
    aPacket_Destroy(&magic);
    aPacket* reply = aLink_AwaitFirst(
        m_impl->linkId, [](const aPacket* p, void*) { return p->dataSize == 0; }, nullptr, kReplyMs);
    // A time-out here reports aErrNotReady.
    if (!reply) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::checkAddress(uint8_t address) const {
    if (!isConnected()) return aErrConnection;
    // Module addresses are nonzero and even. 0x00, or an odd value such as 0x03, fails with
    // aErrPacket before anything is sent.
    if (address == 0 || (address & 1)) return aErrPacket;
    return aErrNone;
}

namespace {

// The length is narrowed to 8 bits. Callers pass at most aPACKET_MAX_DATA bytes.
aErr putPacket(aLinkId link, uint8_t address, const uint8_t* data, size_t length) {
    aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(length), data);
    if (!packet) return aErrResource;
    aErr err = aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
    return err;
}

// Writes the value after the header and returns its width: 1, 2 or 4. For void or any other type
// it returns 0, so the packet ends at the header.
size_t putValue(const uei& request, uint8_t* at) {
    switch (request.type) {
    case ueiTypeByte:
        at[0] = request.value.byteVal;
        return 1;
    case ueiTypeShort:
        aUEI_StoreShort(at, request.value.shortVal);
        return 2;
    case ueiTypeInt:
        aUEI_StoreInt(at, request.value.intVal);
        return 4;
    default:
        return 0;
    }
}

} // namespace

aErr Link::sendUEI(const uei& request) {
    aErr err = checkAddress(request.module);
    if (err != aErrNone) return err;
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier};
    if (request.type == ueiTypeBytes) {
        // Chunks of up to 24 value bytes, each closed by a sequence byte, put
        // as one set (a byte stream takes them in a few writes).
        if (request.bufSize && !request.value.bufPtr) return aErrParam;
        std::vector<aPacket> set;
        try {
            // Reserving up front keeps push_back from throwing. An allocation failure becomes
            // aErrResource.
            set.reserve(request.bufSize / ueiBYTES_CHUNK + 1);
        } catch (...) {
            return aErrResource;
        }
        size_t sent = 0;
        uint8_t sequence = 0;
        // A do loop, so an empty buffer still sends one packet. Example: 50 bytes are sent as 24,
        // 24 and 2 value bytes, with sequence bytes 0|CONTINUE, 1|CONTINUE and 2.
        do {
            size_t chunk = request.bufSize - sent < ueiBYTES_CHUNK ? request.bufSize - sent : ueiBYTES_CHUNK;
            if (chunk) memcpy(data + 3, request.value.bufPtr + sent, chunk);
            sent += chunk;
            // The low seven bits count chunks from 0 and wrap at 128. The continue flag is set on
            // every chunk but the last.
            data[3 + chunk] =
                static_cast<uint8_t>((sent < request.bufSize ? ueiBYTES_CONTINUE : 0) | (sequence & 0x7F));
            aPacket packet;
            // Nothing is put before the loop ends, so a failed chunk sends none of the set.
            if (aPacket_Init(&packet, request.module, static_cast<uint8_t>(4 + chunk), data) != aErrNone)
                return aErrParam;
            set.push_back(packet);
            sequence++;
        } while (sent < request.bufSize);
        return aLink_PutPackets(m_impl->linkId, set.data(), set.size());
    }
    if (request.type != ueiTypeVoid && request.type != ueiTypeByte && request.type != ueiTypeShort &&
        request.type != ueiTypeInt)
        return aErrParam;
    // The packet is 3 bytes plus the value width: 3 for void, then 4, 5 or 7.
    return putPacket(m_impl->linkId, request.module, data, 3 + putValue(request, data + 3));
}

aErr Link::sendUEI(const uei& request, uint8_t subIndex) {
    aErr err = checkAddress(request.module);
    if (err != aErrNone) return err;
    // Byte arrays have no sub-index form.
    if (request.type == ueiTypeBytes) return aErrParam;
    if (request.type != ueiTypeVoid && request.type != ueiTypeByte && request.type != ueiTypeShort &&
        request.type != ueiTypeInt)
        return aErrParam;
    uint8_t data[aPACKET_MAX_DATA] = {request.command, request.option, request.specifier, subIndex};
    // The sub-index shifts the value to data[4], so lengths are 4, 5, 6 or 8.
    return putPacket(m_impl->linkId, request.module, data, 4 + putValue(request, data + 4));
}

// The specifier is compared under the index mask, so the error bit does not stop an error reply
// from matching.
bool Link::isUEIReply(const aPacket* packet, const uei& record) {
    // A streamed sample (the specifier's stream bit) is never a reply, even one
    // of the same option that arrives after its stream was disabled.
    return packet->address == record.module && packet->dataSize >= 3 && packet->data[0] == record.command &&
           packet->data[1] == record.option && (packet->data[2] & ueiSPECIFIER_INDEX_MASK) == record.specifier &&
           !(packet->data[2] & ueiSPECIFIER_STREAM);
}

bool Link::takeUEIErrorReply(const aPacket* packet, uei& record) {
    // Only called on packets that isUEIReply accepted, so data[2] exists.
    if (!(packet->data[2] & ueiSPECIFIER_ERROR)) return false;
    // The full specifier, flags included, is kept so the caller can test the error bit.
    record.specifier = packet->data[2];
    // An error reply too short to carry its code is still an error.
    record.value.byteVal = packet->dataSize >= 4 ? packet->data[3] : static_cast<uint8_t>(aErrUnknown);
    return true;
}

bool Link::defaultUEIFilter(const aPacket* packet, void* reference) {
    uei* record = static_cast<uei*>(reference);
    if (!isUEIReply(packet, *record)) return false;
    if (takeUEIErrorReply(packet, *record)) return true;
    // The reply length sets the type: 3 is void, 4 byte, 5 short and 7 int. Any other length still
    // matches but leaves type and value unchanged.
    switch (packet->dataSize) {
    case 3:
        record->type = ueiTypeVoid;
        break;
    case 4:
        record->type = ueiTypeByte;
        record->value.byteVal = packet->data[3];
        break;
    case 5:
        record->type = ueiTypeShort;
        record->value.shortVal = aUEI_RetrieveShort(packet->data + 3);
        break;
    case 7:
        record->type = ueiTypeInt;
        record->value.intVal = aUEI_RetrieveInt(packet->data + 3);
        break;
    default:
        break;
    }
    // True ends the wait even for an error reply, so the caller must check the specifier's error
    // bit.
    return true;
}

// index becomes the specifier the reply must carry. The record's type and bufSize are read to
// choose the wait.
aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei& record, UEIFilter filter) {
    aErr err = checkAddress(module);
    if (err != aErrNone) return err;
    record.module = module;
    record.command = command;
    record.option = option;
    record.specifier = index;
    // Example: a bytes record with bufSize 4096 waits 4000 ms. One with 512, like every non-bytes
    // record, waits 1000 ms.
    uint64_t wait = (record.type == ueiTypeBytes && record.bufSize > 1000) ? kLargeBytesReplyMs : kReplyMs;
    aPacket* reply = aLink_AwaitFirst(m_impl->linkId, filter ? filter : defaultUEIFilter, &record, wait);
    if (!reply) return aErrTimeout;
    // The filter has already copied the reply into the record, so the packet can be freed.
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    aErr err = checkAddress(module);
    if (err != aErrNone) return err;
    uei record{};
    record.module = module;
    record.command = command;
    record.option = option;
    record.specifier = index;
    // Matched against the record without writing to it: an error reply taken
    // into the record would change its index and stop the drain from matching.
    aLink_DrainPackets(
        m_impl->linkId, [](const aPacket* p, void* ref) { return isUEIReply(p, *static_cast<const uei*>(ref)); },
        &record);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    aErr err = checkAddress(address);
    if (err != aErrNone) return err;
    // One command byte plus at most aPACKET_MAX_DATA-1 payload bytes fill one packet.
    if (length > aPACKET_MAX_DATA - 1 || (length && !data)) return aErrParam;
    uint8_t bytes[aPACKET_MAX_DATA] = {command};
    if (length) memcpy(bytes + 1, data, length);
    putPacket(m_impl->linkId, address, bytes, 1u + length);
    return aErrNone;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data, size_t capacity,
                         uint8_t minLength, uint8_t maxLength) {
    aErr err = checkAddress(address);
    if (err != aErrNone) return err;
    // match may be null only when *length is 0, which accepts any packet from the address within
    // the size bounds.
    if (!length || (*length && !match) || !data) return aErrParam;
    struct Match {
        uint8_t address;
        const uint8_t* bytes;
        uint8_t count;
        uint8_t least, most;
    } want{address, match, *length, minLength, maxLength};
    aPacket* reply = aLink_AwaitFirst(
        m_impl->linkId,
        [](const aPacket* p, void* ref) {
            const Match* m = static_cast<const Match*>(ref);
            return p->address == m->address && p->dataSize >= m->count && p->dataSize >= m->least &&
                   p->dataSize <= m->most && memcmp(p->data, m->bytes, m->count) == 0;
        },
        &want, kReplyMs);
    if (!reply) return aErrTimeout;
    // Never more than the caller's buffer holds.
    size_t copied = reply->dataSize < capacity ? reply->dataSize : capacity;
    memcpy(data, reply->data, copied);
    *length = reply->dataSize;
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingPackets(uint8_t address, const uint8_t* match, uint8_t count) {
    aErr err = checkAddress(address);
    if (err != aErrNone) return err;
    // A count of 0 drops every queued packet from the address.
    if (count && !match) return aErrParam;
    struct Match {
        uint8_t address;
        const uint8_t* bytes;
        uint8_t count;
    } want{address, match, count};
    aLink_DrainPackets(
        m_impl->linkId,
        [](const aPacket* p, void* ref) {
            const Match* m = static_cast<const Match*>(ref);
            return p->address == m->address && p->dataSize >= m->count && memcmp(p->data, m->bytes, m->count) == 0;
        },
        &want);
    return aErrNone;
}

uint32_t Link::getDrops() const {
    // Also 0 for a connected link that has never dropped.
    return m_impl->linkId ? aLink_GetDrops(m_impl->linkId) : 0;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (!spec) return aErrParam;
    if (!m_impl->specifier) return aErrNotFound;
    *spec = *m_impl->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    // The specifier can change only while the link is not running.
    if (isConnected()) return aErrBusy;
    m_impl->specifier.reset(new linkSpec(spec));
    return aErrNone;
}

aErr Link::getConfig(aEtherConfig* config) const {
    if (!config) return aErrParam;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aEtherConfig& config) {
    // Replaced as a whole, including the port and interface that connect wrote back.
    if (isConnected()) return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::enablePooledPackets(bool pooled) {
    return aLink_EnablePooledPackets(m_impl->linkId, pooled);
}

aErr Link::enablePacketLog(const char* path) {
    // Needs an engine link, so enable the log after connect.
    if (!m_impl->linkId) return aErrConfiguration;
    aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
    if (err != aErrNone) return err;
    // Only the first call opens a file. Later calls reuse the writer and ignore path.
    if (!m_impl->logger) {
        aFile* file = aFile_Open(path, aFileModeAppend);
        if (!file) return aErrIO;
        aFile_SetUnbuffered(file);
        m_impl->logger.reset(new PacketLogWriter(m_impl->linkId, file));
    }
    // Restarts the thread after disablePacketLog, and does nothing while it runs.
    m_impl->logger->Start();
    // Written as a text entry, so the writer copies the marker as characters.
    return aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_TEXT, 6, reinterpret_cast<const uint8_t*>("START"));
}

aErr Link::disablePacketLog() {
    if (!m_impl->linkId) return aErrConfiguration;
    // The file stays open, and a later enable appends to it.
    aLink_PacketDebug_Disable(m_impl->linkId);
    if (m_impl->logger) m_impl->logger->Stop();
    return aErrNone;
}

const char* Link::getName() const {
    return m_impl->name.c_str();
}

aLinkId Link::getLinkId() const {
    return m_impl->linkId;
}

} // namespace Orvane
} // namespace Tavrin
