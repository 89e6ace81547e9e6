// What the propagation client's tests reach inside it: its state, its generation and in-flight
// scopes, the requests its minimal sender recorded, and the resolution channel's sender.
#pragma once

#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::propagation::propagation_client {

struct ClientTestAccess {
  static void set_state(PropagationClient& c, PropagationTransferState s) { c.status_.state = s; }
  static std::uint64_t generation(const PropagationClient& c) { return c.generation_; }
  static std::size_t in_flight(const PropagationClient& c) { return c.in_flight_.size(); }
  static std::size_t wanted(const PropagationClient& c) { return c.wanted_.size(); }
  static const std::vector<SentGetRequest>& sent(const PropagationClient& c) { return c.transfer_.sent; }
  static const ClientLink& link(const PropagationClient& c) { return c.link_; }
  static std::size_t last_list_reserved(const PropagationClient& c) { return c.last_list_reserved_; }
  static const relay::admission::ResolutionSender& resolutions(const PropagationClient& c) {
    return c.resolutions_.first;
  }
  static std::size_t downloaded(const PropagationClient& c) { return c.downloaded_.size(); }
};

}  // namespace epistra::propagation::propagation_client
