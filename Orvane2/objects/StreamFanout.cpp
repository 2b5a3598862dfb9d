/*
 * StreamFanout: one filter per engine link, serving every Link's stream table.
 */
#include "StreamFanout.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavrin {
namespace Orvane {
namespace StreamFanout {

namespace {

struct Fanout {
    std::mutex lock;                  // guards tables (the input thread holds it while it offers a packet)
    std::vector<StreamTable*> tables; // the streaming Links' tables on this engine link
};

// Never held by the input thread: install and removal take the engine's
// filter lock under it, which the input thread holds while it filters.
std::mutex s_lock;
std::map<aLinkId, std::unique_ptr<Fanout>> s_fanouts; // by engine link

uint8_t filter(const aPacket* packet, void* reference) {
    Fanout* fanout = static_cast<Fanout*>(reference);
    std::lock_guard<std::mutex> hold(fanout->lock);
    uint8_t taken = 0;
    for (StreamTable* table : fanout->tables)
        taken |= StreamTable::Filter(packet, table);
    return taken;
}

} // namespace

void Add(aLinkId id, StreamTable* table) {
    std::lock_guard<std::mutex> hold(s_lock);
    std::unique_ptr<Fanout>& fanout = s_fanouts[id];
    bool fresh = !fanout;
    if (fresh) fanout.reset(new Fanout);
    {
        std::lock_guard<std::mutex> tables(fanout->lock);
        if (std::find(fanout->tables.begin(), fanout->tables.end(), table) == fanout->tables.end())
            fanout->tables.push_back(table);
    }
    if (fresh) aLink_InstallUserPacketFilter(id, filter, fanout.get());
}

void Remove(aLinkId id, StreamTable* table) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto found = s_fanouts.find(id);
    if (found == s_fanouts.end()) return;
    bool empty;
    {
        // Taken while no packet is being offered: the table is out of the filter for good.
        std::lock_guard<std::mutex> tables(found->second->lock);
        auto& list = found->second->tables;
        list.erase(std::remove(list.begin(), list.end(), table), list.end());
        empty = list.empty();
    }
    if (!empty) return;
    // Once the engine returns, its input thread is out of the fan-out for good.
    aLink_InstallUserPacketFilter(id, nullptr, nullptr);
    s_fanouts.erase(found);
}

void Reinstall(aLinkId id) {
    std::lock_guard<std::mutex> hold(s_lock);
    auto found = s_fanouts.find(id);
    if (found != s_fanouts.end()) aLink_InstallUserPacketFilter(id, filter, found->second.get());
}

} // namespace StreamFanout
} // namespace Orvane
} // namespace Tavrin
