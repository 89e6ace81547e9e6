// The inbound resource tracker.
#include "epistra/message/inbound_resource.hpp"

#include <algorithm>
#include <cstring>

#include "cvn/crypto/keyed_hash.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"

namespace epistra::message {

namespace log = cvn::platform::log;

// Hashes the resource hash and the link id together, so the same resource on two links gives
// different input. The two parts are copied back to back and must fit in the 48 bytes; both sizes
// come from the key's types.
std::size_t InboundResourceKeyHash::operator()(const InboundResourceKey& key) const {
  std::array<std::uint8_t, 48> bytes{};
  std::memcpy(bytes.data(), key.resource_hash.data(), key.resource_hash.size());
  std::memcpy(bytes.data() + key.resource_hash.size(), key.link_id.bytes.data(), key.link_id.bytes.size());
  return static_cast<std::size_t>(cvn::crypto::keyed_hash(bytes));
}

// Returns the final snapshots of the resources this event ended. A start or a progress report
// therefore returns an empty list, a conclusion at most one entry, and a closed link one for each
// resource it still had active.
std::vector<InboundResourceSnapshot> InboundResourceTracker::handle_event(const InboundResourceEvent& event) {
  std::vector<InboundResourceSnapshot> ended;
  if (const auto* s = std::get_if<InboundResourceEvent::Started>(&event.value)) {
    started(*s);
  } else if (const auto* p = std::get_if<InboundResourceEvent::Progress>(&event.value)) {
    progress(*p);
  } else if (const auto* c = std::get_if<InboundResourceEvent::Concluded>(&event.value)) {
    if (auto last = concluded(c->key, c->outcome)) ended.push_back(*last);
  } else if (const auto* l = std::get_if<InboundResourceEvent::LinkClosed>(&event.value)) {
    // The keys are collected first because `concluded` removes entries from `active_`, which must
    // not happen while the loop iterates over it.
    std::vector<InboundResourceKey> keys;
    for (const auto& [key, cell] : active_)
      if (key.link_id == l->link_id) keys.push_back(key);
    ended.reserve(keys.size());
    for (const auto& key : keys)
      if (auto last = concluded(key, kInboundLinkClosedOutcome)) ended.push_back(*last);
  }
  return ended;
}

// A repeated start for a known key can only raise the size and the part count; the received amount
// and the state stay. This lookup comes before the capacity test, so known resources are still
// updated when the tracker is full.
void InboundResourceTracker::started(const InboundResourceEvent::Started& event) {
  if (auto it = active_.find(event.key); it != active_.end()) {
    InboundResourceSnapshot value = it->second.borrow();
    value.size = std::max(value.size, event.size);
    value.parts = std::max({value.parts, event.parts, std::uint64_t{1}});
    it->second.send_replace(value);
    return;
  }
  if (active_.size() >= kMaxActiveInboundResources) {
    // Every refusal is counted, but only selected counts are logged. A refused resource gets no
    // entry, so its later progress and conclusion are ignored.
    ++refused_starts_;
    if (cvn::transport::worth_reporting(refused_starts_)) {
      log::warn("inbound resource tracker full",
                {{"limit", kMaxActiveInboundResources},
                 {"refused", refused_starts_},
                 log::Field::hex("link_id", event.key.link_id.span())});
    }
    return;
  }
  InboundResourceSnapshot value{event.key, event.size, 0, std::max(event.parts, std::uint64_t{1}), kInboundTransferring};
  // The tracker keeps only the writing end: the first reading end goes at once.
  auto cell = cvn::platform::watch::channel(value);
  active_.emplace(event.key, std::move(cell.first));
}

// The size never shrinks and the received amount is capped by it: with a stored size of 100, a
// report of size 80 and 120 received leaves 100 and 100.
void InboundResourceTracker::progress(const InboundResourceEvent::Progress& event) {
  auto it = active_.find(event.key);
  if (it == active_.end()) return;
  InboundResourceSnapshot value = it->second.borrow();
  value.size = std::max(value.size, event.size);
  value.received = std::min(value.size, event.received);
  it->second.send_replace(value);
}

// Extracting the entry makes a second conclusion for the same key return none, so a resource is
// reported as ended once per start.
std::optional<InboundResourceSnapshot> InboundResourceTracker::concluded(const InboundResourceKey& key,
                                                                         std::uint8_t outcome) {
  auto node = active_.extract(key);
  if (node.empty()) return std::nullopt;
  InboundResourceSnapshot value = node.mapped().borrow();
  // Outcome 0 means success, and the received amount is raised to the full size even if the last
  // progress report fell short of it.
  if (outcome == 0) {
    value.state = kInboundComplete;
    value.received = value.size;
  } else {
    // An outcome past the last unsuccessful one is read as that one.
    value.state = static_cast<std::uint8_t>(std::min<unsigned>(outcome, kInboundLinkClosedOutcome) + 1);
  }
  // The final state has to be stored before `node` is destroyed, because no value can be sent
  // through the cell afterwards.
  node.mapped().send_replace(value);
  // `node` goes here with the writing end, which closes the cell.
  return value;
}

// Hands out a copy of the latest snapshot; once a resource has concluded the answer is none, not
// its final state.
std::optional<InboundResourceSnapshot> InboundResourceTracker::current(const InboundResourceKey& key) const {
  auto it = active_.find(key);
  if (it == active_.end()) return std::nullopt;
  return it->second.borrow();
}

}  // namespace epistra::message
