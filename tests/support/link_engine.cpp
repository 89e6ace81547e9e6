/*
 * Plays the routing actor for tests of link owners: a coroutine takes transport messages and, when
 * given the channel, dispatch requests, picks replies from scripted answers or defaults, and
 * records the traffic for the test. A bind answered Bound stores the lifecycle sender and the
 * binding under the link id; an unbind, a send-and-unbind or a direct call later ends that
 * endpoint with a terminal event. Holding, releasing and stopping set a flag and wake the
 * coroutine, which looks at the flags between messages. The fixture builds the channels, spawns
 * the coroutine and lets it reach its first wait.
 */
#include "cvn/test/link_engine.hpp"

#include "cvn/platform/select.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <variant>

namespace cvn::test {

using transport::LinkEndpointBindResult;
using transport::LinkEndpointSendResult;
using transport::LinkEndpointUnbindResult;
using transport::TransportMessage;

namespace {

// An empty script gives the fallback, while an empty optional in the script means no answer at
// all. With a script of one empty optional, the first bind gets no reply and the second gets
// Bound.
template <class T>
std::optional<T> next_answer(std::deque<std::optional<T>>& script, T fallback) {
  if (script.empty()) return fallback;
  std::optional<T> answer = std::move(script.front());
  script.pop_front();
  return answer;
}

// Lets a reply sender go unanswered: the waiting side sees its reply closed.
template <class S>
void discard(S& sender) {
  // The local takes the sender and destroys it on return. Without this the sender would live on
  // inside the recorded message and the waiting side would never see its reply closed.
  S gone = std::move(sender);
}

}  // namespace

void FakeLinkActor::hold() {
  // While held, the coroutine receives nothing, so messages pile up in the bounded channel and
  // senders can find it full.
  held_ = true;
  wake->notify_one();
}

void FakeLinkActor::release() {
  held_ = false;
  wake->notify_one();
}

void FakeLinkActor::stop() {
  stopped_ = true;
  wake->notify_one();
}

// False when the link has no endpoint here or the event could not be sent; in the second case the
// endpoint is forgotten all the same. The lookup with at() relies on both maps being filled and
// erased together.
bool FakeLinkActor::end_endpoint(const wire::LinkId& link_id, transport::LinkEndpointTerminalReason reason) {
  auto it = lifecycles.find(link_id);
  if (it == lifecycles.end()) return false;
  auto binding = bindings.at(link_id);
  bool sent = it->second.send(transport::LinkEndpointLifecycleEvent{binding, reason, 0}).has_value();
  lifecycles.erase(it);
  bindings.erase(link_id);
  return sent;
}

void FakeLinkActor::handle(TransportMessage message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, TransportMessage::RegisterDestination>) {
          if (m.events) destinations.insert_or_assign(m.destination, std::move(*m.events));
          // Moving the value out leaves the optional engaged, so it is cleared; the recorded
          // message then holds no event sender and `destinations` has the only one taken from it.
          m.events.reset();
        } else if constexpr (std::is_same_v<M, TransportMessage::BindLinkEndpoint>) {
          auto answer = next_answer<LinkEndpointBindResult>(bind_answers, LinkEndpointBindResult::Bound{});
          if (answer && answer->template is<LinkEndpointBindResult::Bound>()) {
            // Stored before the reply goes out, so whoever is woken by Bound can already end the
            // endpoint.
            lifecycles.insert_or_assign(m.binding.link_id, std::move(m.lifecycle));
            bindings.insert_or_assign(m.binding.link_id, m.binding);
          }
          if (answer) (void)std::move(m.reply).send(*answer);
          discard(m.reply);
        } else if constexpr (std::is_same_v<M, TransportMessage::UnbindLinkEndpoint>) {
          auto answer = next_answer<LinkEndpointUnbindResult>(unbind_answers, LinkEndpointUnbindResult::Unbound);
          // The terminal event goes out ahead of the reply. Any other scripted answer, or none,
          // leaves the endpoint bound.
          if (answer && *answer == LinkEndpointUnbindResult::Unbound) {
            end_endpoint(m.link_id, transport::LinkEndpointTerminalReason::Unbound);
          }
          if (answer) (void)std::move(m.reply).send(*answer);
          discard(m.reply);
        } else if constexpr (std::is_same_v<M, TransportMessage::SendLinkEndpoint> ||
                             std::is_same_v<M, TransportMessage::SendLinkEndpointAndUnbind>) {
          auto answer = next_answer<LinkEndpointSendResult>(send_answers, LinkEndpointSendResult::Sent{});
          if constexpr (std::is_same_v<M, TransportMessage::SendLinkEndpointAndUnbind>) {
            // Only a Sent answer unbinds; after a scripted failure the endpoint stays.
            if (answer && answer->template is<LinkEndpointSendResult::Sent>()) {
              end_endpoint(m.link_id, transport::LinkEndpointTerminalReason::Unbound);
            }
          }
          if (answer) (void)std::move(m.reply).send(*answer);
          discard(m.reply);
        } else if constexpr (std::is_same_v<M, TransportMessage::SendLinkRequest>) {
          answer_link_request(m);
        } else if constexpr (std::is_same_v<M, TransportMessage::Rpc>) {
          // An interface statistics query gets one online entry when `interfaces_online` is set,
          // ahead of the general Flag answer. With neither setting applying, the reply is closed
          // unanswered.
          if (interfaces_online && std::holds_alternative<transport::TransportQuery::GetInterfaceStats>(m.query.value)) {
            transport::InterfaceStatRpcEntry online;
            online.online = true;
            (void)std::move(m.reply).send(transport::TransportQueryResponse::InterfaceStatList{{online}});
          } else if (answer_queries) {
            (void)std::move(m.reply).send(transport::TransportQueryResponse::Flag{false});
          }
          discard(m.reply);
        }
      },
      message.value);
  // Recorded last, because the handlers above move senders out of the message; tests see it
  // without them.
  messages.push_back(std::move(message));
}

namespace {

void answer_send(transport::LinkEndpointDispatchRequest::Send& send, FakeLinkActor::DispatchAnswer answer,
                 platform::Instant sent_at) {
  using A = FakeLinkActor::DispatchAnswer;
  using O = transport::LinkEndpointDispatchOutcome;
  // The real packet hash, so that a Sent outcome matches what the owner computes for the same
  // bytes.
  auto hash = wire::hash::packet_hash(*send.packet.raw, wire::HeaderType::Header1);
  std::optional<O> outcome;
  switch (answer) {
    case A::Sent:
      outcome.emplace(O::Sent{hash, sent_at});
      break;
    case A::SentOtherHash:
      // Flipping every bit of one byte guarantees a different hash: 0x3A becomes 0xC5.
      hash[0] ^= 0xFF;
      outcome.emplace(O::Sent{hash, sent_at});
      break;
    case A::Failed:
      outcome.emplace(O::Failed{LinkEndpointSendResult::NotBound{}});
      break;
    case A::Expired:
      outcome.emplace(O::Expired{});
      break;
    case A::Cancelled:
      outcome.emplace(O::Cancelled{});
      break;
    case A::Hold:
    case A::Drop:
      // No outcome is set, so the completion is closed without an answer.
      break;
  }
  if (outcome) (void)std::move(send.completion.reply).send(*outcome);
  discard(send.completion.reply);
}

}  // namespace

platform::Instant FakeLinkActor::sent_at() const { return clock != nullptr ? clock->now() : platform::Instant{}; }

void FakeLinkActor::answer_held(std::size_t index, DispatchAnswer answer) {
  // The entry stays in `held_sends` with its reply used up, so the indexes of the other held sends
  // do not shift. An index out of range throws.
  answer_send(held_sends.at(index), answer, sent_at());
}

void FakeLinkActor::handle_dispatch(transport::LinkEndpointDispatchRequest request) {
  if (auto* send = std::get_if<transport::LinkEndpointDispatchRequest::Send>(&request.value)) {
    // Recorded before an answer is chosen, so held and dropped sends are listed too.
    dispatch_packets.push_back(*send->packet.raw);
    DispatchAnswer answer = DispatchAnswer::Sent;
    if (!dispatch_answers.empty()) {
      answer = dispatch_answers.front();
      dispatch_answers.pop_front();
    }
    if (answer == DispatchAnswer::Hold) {
      // The completion sender moves along with the request, which keeps the owner waiting until
      // answer_held() is called.
      held_sends.push_back(std::move(*send));
    } else {
      answer_send(*send, answer, sent_at());
    }
    return;
  }
  auto* bind = std::get_if<transport::LinkEndpointDispatchRequest::Bind>(&request.value);
  if (bind == nullptr) return;
  // Shares its script with binds that arrive on the main channel, so the answers are used up in
  // order of arrival across both.
  auto answer = next_answer<LinkEndpointBindResult>(bind_answers, LinkEndpointBindResult::Bound{});
  if (!answer) return;  // the reply sender goes with the request
  if (answer->is<LinkEndpointBindResult::Bound>()) {
    lifecycles.insert_or_assign(bind->binding.link_id, bind->lifecycle);
    bindings.insert_or_assign(bind->binding.link_id, bind->binding);
    // Needs `dispatch_sender` to be set; the fixture does that before it spawns the coroutine. The
    // token carries the sender for this same channel, so sends made with it come back to
    // handle_dispatch().
    transport::LinkEndpointDispatchToken token(bind->binding, *dispatch_sender,
                                               std::make_shared<const transport::LinkEndpointGenerationMarker>());
    (void)std::move(bind->reply).send(transport::LinkEndpointBindReply(std::move(token)));
  } else {
    (void)std::move(bind->reply).send(transport::LinkEndpointBindReply(*answer));
  }
  // Refused binds are listed as well, but one left unanswered has already returned above.
  dispatch_binds.push_back(bind->binding);
}

asio::awaitable<void> run_fake_link_actor(
    FakeLinkActor* actor, platform::mpsc::Receiver<TransportMessage> rx,
    std::optional<platform::mpsc::Receiver<transport::LinkEndpointDispatchRequest>> dispatch_rx) {
  platform::Selector select(platform::SelectOrder::Fixed, 1);
  for (;;) {
    // Checked before the hold, so stop() also ends a held actor.
    if (actor->stopped_) co_return;
    if (actor->held_) {
      co_await actor->wake->notified();
      continue;
    }
    bool closed = false;
    if (dispatch_rx) {
      co_await select(platform::on(*actor->wake, [](std::monostate) {}),
                      platform::on(rx,
                                   [&](std::optional<TransportMessage> m) {
                                     if (m) {
                                       actor->handle(std::move(*m));
                                     } else {
                                       closed = true;
                                     }
                                   }),
                      platform::on(*dispatch_rx, [&](std::optional<transport::LinkEndpointDispatchRequest> r) {
                        // A closed dispatch channel does not end the loop; only the main channel
                        // closing does. The actor's own copy of the dispatch sender keeps this
                        // channel open.
                        if (r) actor->handle_dispatch(std::move(*r));
                      }));
    } else {
      co_await select(platform::on(*actor->wake, [](std::monostate) {}),
                      platform::on(rx, [&](std::optional<TransportMessage> m) {
                        if (m) {
                          actor->handle(std::move(*m));
                        } else {
                          closed = true;
                        }
                      }));
    }
    if (closed) co_return;
  }
}

LinkEngineFixture::LinkEngineFixture(std::size_t capacity, bool with_dispatch)
    : main(platform::mpsc::channel<TransportMessage>(1).value().first) {
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(capacity).value();
  main = std::move(tx);
  std::optional<platform::mpsc::Receiver<transport::LinkEndpointDispatchRequest>> dispatch_rx;
  if (with_dispatch) {
    auto [dtx, drx] = platform::mpsc::channel<transport::LinkEndpointDispatchRequest>(64).value();
    // One copy stays with the actor for the tokens it hands out, and the other goes to the test.
    actor.dispatch_sender = dtx;
    dispatch.emplace(std::move(dtx));
    dispatch_rx.emplace(std::move(drx));
  }
  actor_task = rt.spawn(run_fake_link_actor(&actor, std::move(rx), std::move(dispatch_rx)));
  // Lets the coroutine run to its first wait, so a test starts with an actor ready to receive.
  rt.run_until_idle();
}

// Counts the Ticks accepted until a send fails. Nothing here runs the runtime, so the actor drains
// none meanwhile: an empty channel of capacity 8 gives 8.
std::size_t LinkEngineFixture::fill() {
  std::size_t n = 0;
  while (main.try_send(TransportMessage::Tick{})) ++n;
  return n;
}

}  // namespace cvn::test
