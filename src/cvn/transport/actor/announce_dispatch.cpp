// The routing actor's side of the announce dispatch channel: a checked announce from a handle
// goes to announce admission with its deadline and reply.
#include "cvn/transport/actor/actor.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::transport {

void TransportActor::handle_announce_dispatch(AnnounceDispatchRequest request) {
  if (request.reply.is_closed()) return;
  auto header = wire::PacketHeader::unpack(request.packet);
  if (!header || header->first.packet_type != wire::PacketType::Announce) {
    (void)std::move(request.reply).send(AnnounceDispatchResult::Invalid);
    return;
  }
  if (clock_->now() >= request.deadline) {
    (void)std::move(request.reply).send(AnnounceDispatchResult::Expired);
    return;
  }
  // Recorded as this node's own transmission, so its echo is not taken for news.
  traffic.record_tx(0, request.packet.size());
  packet_hashlist.insert(wire::hash::packet_hash(request.packet, header->first.header_type()));

  const wire::PacketHeader& h = header->first;
  const wire::DestHash destination = h.dest_hash();
  std::vector<std::uint64_t> targets;
  if (request.target_interface) {
    auto it = interfaces.find(*request.target_interface);
    if (it != interfaces.end() && it->second.outbound) targets.push_back(it->first);
  } else {
    for (const auto& [id, entry] : interfaces) {
      if (interface_allows_announce(id, destination, std::nullopt)) targets.push_back(id);
    }
  }
  if (targets.empty()) {
    (void)std::move(request.reply).send(AnnounceDispatchResult::NoEligibleInterface);
    return;
  }
  auto slot = std::make_shared<AnnounceReplySlot>(std::move(request.reply));
  SharedBytes packet = make_shared_bytes(std::move(request.packet));
  for (std::uint64_t id : targets) {
    SharedBytes out = should_apply_delta(h.destination_type, h.hops, id) ? mangle_hops(*packet, h, false) : packet;
    admit_announce(id, std::move(out), request.deadline, slot, request.target_interface.has_value(), std::nullopt);
  }
  // Unless a retry entry still carries the request, it is settled now: an interface that took the
  // announce has answered already, and the slot answers only once.
  if (slot.use_count() == 1) complete_announce_reply(slot, AnnounceDispatchResult::Expired);
}

}  // namespace cvn::transport
