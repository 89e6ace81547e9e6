// The link engine's thin layer over the routing actor's link endpoints: the error of every
// endpoint operation, the debug forms of the actor's answers, and the builders of staged sends.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>

namespace cvn::runtime {

// Debug forms of the actor's answers: the variant name, then named fields in braces or one
// unnamed value in parentheses ("Queued { depth: 3 }", "Terminated(TransportShutdown)").
std::string debug_string(const transport::LinkEndpointBindResult& result);
std::string debug_string(const transport::LinkEndpointSendResult& result);
std::string debug_string(transport::LinkEndpointUnbindResult result);

class LinkEndpointError {
 public:
  struct TransportUnavailable {};
  struct Bind {
    transport::LinkEndpointBindResult result;
  };
  struct Send {
    transport::LinkEndpointSendResult result;
  };
  struct Cleanup {
    transport::LinkEndpointUnbindResult result;
  };
  using Variant = std::variant<TransportUnavailable, Bind, Send, Cleanup>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkEndpointError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

// A staged send whose answer is still to come; the link manager polls its receiver.
struct PendingLinkEndpointSend {
  wire::LinkId link_id;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointSendResult>> receiver;
  std::optional<wire::PacketHash> packet_hash;  // set by callers that account for the packet's proof
  transport::LinkEndpointRole role = transport::LinkEndpointRole::Responder;
  bool final_unbind = false;
};

namespace link_endpoint {

// A `SendLinkEndpoint` message with a fresh reply and the record that waits for its answer.
std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_message(const wire::LinkId& link_id,
                                                                             transport::LinkEndpointRole role,
                                                                             SharedBytes packet);

// The same as the link's last packet: the actor sends it, then removes the endpoint together with
// the local destination registered under the link id.
std::pair<transport::TransportMessage, PendingLinkEndpointSend> send_and_unbind_message(
    const wire::LinkId& link_id, transport::LinkEndpointRole role, SharedBytes packet);

}  // namespace link_endpoint

}  // namespace cvn::runtime
