// Queries of the control interfaces. Until the queries are built every question is answered with
// an empty answer of the same name, after the background-start step as for any query.
#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

void TransportActor::on_rpc(TransportMessage::Rpc message) {
  run_background_step();
  (void)std::move(message.reply).send(TransportQueryResponse{message.query.name});
}

}  // namespace cvn::transport
