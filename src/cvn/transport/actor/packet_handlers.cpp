// Stand-ins for the handlers the inbound pipeline dispatches to: link requests, proofs and data
// packets. Each takes its packet and does nothing yet;
// their own modules replace this file.
#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

void TransportActor::process_link_request(const SharedBytes&, const wire::PacketHeader&, std::size_t, std::uint64_t,
                                          const PacketMetrics&) {}

void TransportActor::process_proof(const SharedBytes&, const wire::PacketHeader&, std::size_t, std::uint64_t,
                                   const PacketMetrics&) {}

void TransportActor::process_data(const SharedBytes&, const wire::PacketHeader&, std::size_t, std::uint64_t,
                                  const PacketMetrics&) {}

}  // namespace cvn::transport
