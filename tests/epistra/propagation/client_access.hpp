// What the propagation client's tests reach inside it: its state, its generation and in-flight
// scopes, its outbound request and the log of its latest requests, and the resolution channel's sender.
#pragma once

#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::propagation::propagation_client {

// Holds no state of its own: each function works directly on the client it is given. Those that
// return a reference point into that client, so the result follows later changes and must not
// outlive it.
struct ClientTestAccess {
  // Overwrites the state field alone; no other part of the client is brought in line with it.
  static void set_state(PropagationClient& c, PropagationTransferState s) { c.status_.state = s; }
  static std::uint64_t generation(const PropagationClient& c) { return c.generation_; }
  static std::size_t in_flight(const PropagationClient& c) { return c.in_flight_.size(); }
  static std::size_t wanted(const PropagationClient& c) { return c.wanted_.size(); }
  static const std::vector<SentGetRequest>& sent(const PropagationClient& c) { return c.transfer_.sent; }
  // Checks that a request exists before looking at its transfer, so it is false both with no
  // request and with one that has no transfer.
  static bool request_resource(const PropagationClient& c) {
    return c.transfer_.request && c.transfer_.request->transfer.has_value();
  }
  static const std::optional<OutboundRequest>& request(const PropagationClient& c) { return c.transfer_.request; }
  // Hands the kind and the id count to the client as given, so the caller has to keep them
  // consistent with the body.
  static void send_get(PropagationClient& c, cvn::Bytes body, GetRequestKind kind, std::uint64_t ids) {
    c.send_get_path_request(std::move(body), kind, ids);
  }
  static const std::array<std::uint8_t, 16>& identity_hash(const PropagationClient& c) { return c.identity_hash_; }
  // Ends the current request and throws away what finish_request returns.
  static void drop_request(PropagationClient& c) { (void)c.finish_request(); }
  static std::size_t inbound_transfers(const PropagationClient& c) { return c.transfer_.inbound_transfers.size(); }
  static const ClientLink& link(const PropagationClient& c) { return c.link_; }
  static std::size_t last_list_reserved(const PropagationClient& c) { return c.last_list_reserved_; }
  static const relay::admission::ResolutionSender& resolutions(const PropagationClient& c) {
    return c.resolutions_.first;
  }
  static std::size_t downloaded(const PropagationClient& c) { return c.downloaded_.size(); }
  static bool queue(PropagationClient& c, cvn::transport::TransportMessage m) { return c.queue_transport(std::move(m)); }
  static std::size_t staged(const PropagationClient& c) { return c.staged_.staged(); }
  // Sends a fixed three-byte payload with a default success action, for tests where only the
  // context and the answer matter. The bytes are static, so they outlive the call.
  static bool send_packet(PropagationClient& c, cvn::wire::PacketContext context) {
    static constexpr std::uint8_t kData[] = {1, 2, 3};
    return c.send_link_packet(context, cvn::wire::PacketType::Data, kData, EndpointSendSuccess{});
  }
  static std::size_t pending_sends(const PropagationClient& c) { return c.link_.pending_sends.size(); }
  static std::size_t pending_cleanups(const PropagationClient& c) { return c.link_.pending_cleanups.size(); }
};

}  // namespace epistra::propagation::propagation_client
