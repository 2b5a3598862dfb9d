/*
 * Link: one module's connection, over a link of the link engine.
 *
 * It finds the module (discovery), connects to it (directly, or through the
 * link of a module that routes for it), asks for its module address, sends
 * UEI requests and raw command packets and takes their replies with
 * time-outs, and can write a packet log to a file. Every operation returns
 * an aErr and nothing throws.
 */
#ifndef ORVANE2_LINK_H
#define ORVANE2_LINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aError.h"
#include "aLink.h"
#include "aUEI.h"

namespace Tavrin {
namespace Orvane {

// How a link takes part in networking. A broker and aEther links need the
// network layer: a CMake program links the target orvane2_network, which
// registers it before main; a program linked by hand links
// liborvane2_network.a (with -lczmq -lzmq) and calls aNetwork_Enable()
// (aNetwork.h) once before its first connect. Without it, a connect with
// networking enabled answers aErrMode.
//
// Brokers and clients speak CURVE: both ends are authenticated and the
// traffic is encrypted. The key home (keyHome, or the default described in
// aNetworkKeys.h: $ORVANE2_KEYS, else ~/.config/orvane2) holds this user's
// broker and client certificates, the allow-list of the clients a broker
// admits (with their rights: reader or trusted), and the broker keys pinned
// per module. The key home and plain mode hold for the whole process (the
// last connect's settings).
struct aEtherConfig {
    bool enabled = true;                    // put a broker in front of direct links; allow aEther links
    bool fallback = true;                   // retry discovery with the other kind of link
    bool localOnly = true;                  // the broker serves this host only
    uint16_t assignedPort = 0;              // the broker's port, once there is one
    uint32_t networkInterface = 0x0100007F; // 127.0.0.1, bytes in network order
    std::string keyHome;                    // the key home ("": the default)
    bool plain = false;                     // no CURVE: for old clients and brokers only (anyone gets in)
};

// Accepts the packet for the record (and copies what matters into it).
typedef bool (*UEIFilter)(const aPacket* packet, void* reference);
// Runs for a streamed packet on the link's callback thread, in arrival order.
typedef std::function<uint8_t(const aPacket* packet, void* reference)> StreamCallback;

class Link {
  public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    aErr connect();
    aErr connectThroughLinkModule(Link& other);
    bool isConnected() const;
    aLinkStatus getStatus() const;
    aErr disconnect();
    aErr reset();
    aErr getModuleAddress(uint8_t* address);

    aErr sendUEI(const uei& request);
    aErr sendUEI(const uei& request, uint8_t subIndex);
    // Waits for the reply that filter (default: the plain UEI filter) accepts into record.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei& record,
                    UEIFilter filter = nullptr);
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // length: in, how many leading data bytes must equal match; out, the reply's data length.
    // data receives all the reply's data bytes, at most capacity of them.
    // Only a reply of minLength to maxLength data bytes is taken: one of another
    // shape (a late reply to an earlier request) stays for dropMatchingPackets.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data,
                       size_t capacity = aPACKET_MAX_DATA, uint8_t minLength = 0, uint8_t maxLength = 255);
    // Drops every queued packet from address whose first count data bytes equal match.
    aErr dropMatchingPackets(uint8_t address, const uint8_t* match, uint8_t count);
    // Times the link lost its connection, however briefly (see aLink_GetDrops); 0 unconnected.
    uint32_t getDrops() const;

    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr setLinkSpecifier(const linkSpec& spec);
    aErr getConfig(aEtherConfig* config) const;
    aErr setConfig(const aEtherConfig& config);
    aErr enablePooledPackets(bool pooled);
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();
    const char* getName() const;
    aLinkId getLinkId() const;

    // Streaming. A stream key holds module (bits 24-31), command (16-23), option
    // (8-15), index (0-7) and sub-index (32-39); 0xFF is a wildcard in all but the module.
    enum STREAM_KEY {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND,
        STREAM_KEY_OPTION,
        STREAM_KEY_INDEX,
        STREAM_KEY_SUBINDEX
    };
    enum STREAM_PACKET {
        STREAM_PACKET_BYTE = 1,
        STREAM_PACKET_SHORT = 2,
        STREAM_PACKET_INT = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_BYTE_SUBINDEX = 5,
        STREAM_PACKET_SHORT_SUBINDEX = 6,
        STREAM_PACKET_INT_SUBINDEX = 7,
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex);
    static uint8_t getStreamKeyElement(uint64_t key, int element);
    // Registers (enable) or removes the stream of that UEI with the module; the
    // callback (may be empty) runs for every packet of it on the callback thread.
    // A callback may call, on its own link: registerStreamCallback (register
    // or remove, its own stream included: no callback runs for a removed
    // stream), disconnect, and the destruction of the Link (or its Module),
    // after which it must not touch them. Disconnecting or destroying a link
    // from another thread waits for the callback that runs, which therefore
    // must not wait for that thread.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* reference);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    aErr isLinkStreaming(uint8_t module, uint8_t* streaming);
    // The last streamed value: aErrNone once when fresh, then aErrStreamStale; aErrNotFound when none.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                        uint32_t* value);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subIndex, bool lock);
    // The exact keys (no wildcard) that match, with their values, at most capacity of them.
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    // Stream packets whose callbacks were dropped because the callback queue was full.
    uint64_t droppedStreamPackets() const;
    // Samples under a wildcard whose values were not kept because the table was full.
    uint64_t refusedStreamEntries() const;
    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, uint8_t* type);
    static bool isSubindexType(uint8_t type);
    static bool isStreamSample(const aPacket* packet);
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subIndex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    // Store slots: capacity and size; contents written in chunks of 25 bytes
    // (each checked by its 8-bit sum) and read into at most capacity bytes
    // (aErrOverrun when the slot holds more; the buffer has its first bytes).
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* capacity);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity, size_t* length);
    // Factory records (index 0 to 15): read into at most capacity bytes, written 26 bytes a packet.
    aErr getFactoryData(uint8_t module, uint8_t index, uint8_t* buffer, size_t capacity, size_t* length);
    aErr setFactoryData(uint8_t module, uint8_t index, const uint8_t* data, size_t length);

    // The plain UEI reply filter: address, command, option and index match.
    static bool defaultUEIFilter(const aPacket* packet, void* reference);
    // Whether a packet is the reply the record expects (address, command, option, index).
    static bool isUEIReply(const aPacket* packet, const uei& record);
    // For a reply that is an error reply: copies its specifier and code into the record, true.
    static bool takeUEIErrorReply(const aPacket* packet, uei& record);

    struct impl;

  private:
    aErr checkAddress(uint8_t address) const;
    // Installs or removes the stream filter and its worker as the table has entries.
    void updateStreamFilter();
    void stopStreams();
    // One request of a store-slot (slot) or factory-data transfer and its reply's data bytes.
    aErr exchange(uint8_t module, uint8_t command, const uint8_t* request, uint8_t length, bool slot, uint8_t sub,
                  uint8_t a, uint8_t b, uint64_t timeoutMs, std::vector<uint8_t>& reply);
    aErr slotValue(uint8_t module, uint8_t request, uint8_t store, uint8_t slot, uint16_t* value);
    aErr openSlot(uint8_t module, uint8_t request, uint8_t store, uint8_t slot, uint8_t* handle);
    aErr closeSlot(uint8_t module, uint8_t handle);
    aErr endFactoryTransfer(uint8_t module, size_t total);
    std::unique_ptr<impl> m_impl;
};

} // namespace Orvane
} // namespace Tavrin

#endif
