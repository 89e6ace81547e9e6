// A routing actor for the one-shot link client's tests: link endpoints, registrations and clean-ups
// are the fake link actor's; queries, link requests and path requests are answered from scripts
// here and recorded with the virtual instant they arrived at.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/transport/messages.hpp"

#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cvn::linkengine::scripted_actor {

struct ScriptedActor {
  test::FakeLinkActor fake;
  const platform::Clock* clock = nullptr;

  // Answers a query; nullopt drops the reply unanswered. Default: nothing is known.
  std::function<std::optional<transport::TransportQueryResponse>(const transport::TransportQuery&)> answer_query =
      [](const transport::TransportQuery&) {
        return std::optional<transport::TransportQueryResponse>(transport::TransportQueryResponse::Recalled{});
      };
  // The fake's answers to link requests (front first; admitted when empty, nullopt drops the reply)
  // and the request packets it kept.
  std::deque<std::optional<std::expected<void, transport::LinkRequestDispatchError>>>& link_request_answers =
      fake.link_request_answers;
  std::vector<Bytes>& link_requests = fake.link_requests;

  std::vector<platform::Instant> recall_times;
  std::vector<platform::Instant> path_request_times;
  // Every message's name with its arrival instant, in order.
  std::vector<std::pair<platform::Instant, std::string>> trace;

  // Runs before each message is handled (a test can abort its query at a chosen step).
  std::function<void(const transport::TransportMessage&)> before_handle;

  void handle(transport::TransportMessage message) {
    using transport::TransportMessage;
    const platform::Instant now = clock->now();
    trace.emplace_back(now, std::string(message.name()));
    if (before_handle) before_handle(message);
    if (auto* rpc = std::get_if<TransportMessage::Rpc>(&message.value)) {
      if (std::holds_alternative<transport::TransportQuery::RecallDestination>(rpc->query.value)) {
        recall_times.push_back(now);
      }
      auto answer = answer_query(rpc->query);
      if (answer) (void)std::move(rpc->reply).send(std::move(*answer));
      return;
    }
    if (auto* request = std::get_if<TransportMessage::SendLinkRequest>(&message.value)) {
      fake.answer_link_request(*request);
      return;
    }
    if (std::holds_alternative<TransportMessage::RequestPath>(message.value)) path_request_times.push_back(now);
    fake.handle(std::move(message));
  }

  // Names of the traced messages from `from` on.
  std::vector<std::string> names(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < trace.size(); ++i) out.push_back(trace[i].second);
    return out;
  }
};

inline asio::awaitable<void> run_scripted_actor(ScriptedActor* actor,
                                                platform::mpsc::Receiver<transport::TransportMessage> rx) {
  while (auto message = co_await rx.recv()) actor->handle(std::move(*message));
}

}  // namespace cvn::linkengine::scripted_actor
