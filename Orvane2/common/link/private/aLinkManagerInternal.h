/*
 * aLinkManagerInternal: the link table and the link record, shared by the
 * engine and by the transports' create operations. Not for users of links.
 *
 * The table mutex ("aLink_Managed") is held only while the list is searched
 * or changed, never across a call out of the table code.
 */
#ifndef ORVANE2_ALINKMANAGERINTERNAL_H
#define ORVANE2_ALINKMANAGERINTERNAL_H

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <functional>
#include <string>

#include "aLink.h"
#include "aLinkNetwork.h"
#include "aMutex.h"
#include "aPacketDebug.h"
#include "aThread.h"
#include "aTransport.h"

#define aLINK_CHECK 0xCEED

struct aLinkRecord {
    uint16_t check = 0;               // 0xCEED once initialised, 0 after destruction
    aLinkId id = 0;                   // the link id
    std::atomic<bool> running{false}; // the threads run while true
    std::atomic<uint32_t> status{kLinkStatusInvalid};
    aPacketFifoId inbound = 0;          // packets from the module
    aPacket* inPacket = nullptr;        // the packet being assembled
    aPacketFifoId outbound = 0;         // packets waiting to be written
    aThread* inThread = nullptr;        // reads, synchronises, dispatches
    aThread* outThread = nullptr;       // writes
    std::atomic<bool> inStarted{false}; // set by each thread when it has begun
    std::atomic<bool> outStarted{false};
    aStream* stream = nullptr;               // owned
    std::atomic<uint32_t> heartbeatState{0}; // 2 or 3 while a heartbeat reply is made
    std::atomic<uint32_t> syncState{kSyncStateIdle};
    uint8_t syncAddress = 0;    // address seen in the first reply byte
    uint64_t syncStartedMs = 0; // when the last synchronisation was started
    std::atomic<aPacketLog*> packetLog{nullptr};
    uint32_t packetLogSize = 0;           // capacity for the next log (0: default)
    aMutex* packetLogLock = nullptr;      // serialises every append
    aLinkUserFilter userFilter = nullptr; // offered every packet first
    void* userFilterRef = nullptr;
    aMutex* userFilterLock = nullptr; // held while the filter runs or changes
    std::atomic<bool> pooled{false};  // write packets in batches
    std::atomic<uint32_t> drops{0};   // times the running link lost its stream, and the drops of streams replaced
    // One writer at a time: the output thread, or a caller whose packet goes
    // straight out because nothing is waiting before it (one thread hand-off
    // less per request). The two counts tell whether anything is.
    std::mutex writeLock;
    uint64_t queued = 0;  // packets put in outbound (guarded by writeLock)
    uint64_t written = 0; // of those, written or drained (guarded by writeLock)
    // A broker of this process that takes the link's puts (see aLinkRelay);
    // puts hold relayLock shared while they run through it.
    std::shared_mutex relayLock;
    aLinkRelay relay{nullptr, nullptr, nullptr};
};

struct aLinkEntry {
    aLinkId id = 0;          // the link id
    aLinkId linkedId = 0;    // a link destroyed with this one, else 0
    void* server = nullptr;  // the broker serving this device link, or null
    int serverUsers = 0;     //   its networking users (its maker's client link); the last to leave destroys it
    aLinkId serverOf = 0;    // for a broker maker's client link: the device link it serves, else 0
    aTransportIdents idents; // names the link; makes its stream again on reset
    linkType type = INVALID;
    int16_t useCount = 0;        // users of this link
    aLinkRecord* link = nullptr; // the record
    aLinkEntry* next = nullptr;  // next entry, newest first
};

/* Makes the stream of a new link; its result decides whether the link is made. */
typedef std::function<aErr(aStream** stream)> aLinkStreamFactory;

/* Finds the entry of (type, idents.ident0) and shares it; else, when identified
 * is aErrNone, makes the entry, its stream (factory), initialises, starts and
 * (when asked) synchronises it. shareServed: share an existing entry even
 * when a broker serves it. 0 on failure, nothing left behind. */
aLinkId aLinkInternal_Create(linkType type, const aTransportIdents& idents, aErr identified,
                             const aLinkStreamFactory& factory, bool synchronise, bool shareServed);

#endif
