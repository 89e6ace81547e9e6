/*
 * Sends one message from the command line and turns the outcome into an exit status, 0 for success
 * and 1 for any refusal, timeout or shutdown. There is no main loop running the select here, so
 * the code pumps the runner itself, one round per sleep. Control goes from reading the content and
 * parsing the destination, through path requests and a bounded wait for the recipient, to
 * composing, signing and queueing. After that it polls in two stages, first until the router's
 * queues are empty and then until link deliveries have finished too. The stages share the runner's
 * state, including the last outbound failure, which is cleared at the start and read only at the
 * end.
 */
#include "epistra/daemon/send.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/daemon/main_loop.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/transport_staging.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/ticket.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;

namespace {

// Logged wherever a sleep reports shutdown: in the recipient wait and in both polling loops.
constexpr std::string_view kInterrupted = "message send interrupted by shutdown";

// Opportunistic leaves the switch by break, so the last return also covers a value outside the
// enumeration. Having no default lets the compiler warn when a new method is added without a case.
std::uint8_t wire_method(SendMethod method) {
  switch (method) {
    case SendMethod::Direct:
      return message::kMethodDirect;
    case SendMethod::Propagated:
      return message::kMethodPropagated;
    case SendMethod::Opportunistic:
      break;
  }
  return message::kMethodOpportunistic;
}

// The content: the file's text (bounded by the largest message a draft takes) or the second
// `--send` value; nothing, logged, when there is none.
std::optional<std::string> send_content(const Args& args) {
  // A file takes precedence: when both are given, the second `--send` value is ignored.
  if (args.send_file) {
    auto read = cvn::platform::file::read_file(args.send_file->string(), message::kDefaultMaxBytes);
    if (!read) {
      log::error("failed to read --send-file", {{"path", args.send_file->string()}, {"error", read.error().message()}});
      return std::nullopt;
    }
    std::string text(read->begin(), read->end());
    if (!cvn::platform::utf8::valid(text)) {
      log::error("failed to read --send-file",
                 {{"path", args.send_file->string()}, {"error", "stream did not contain valid UTF-8"}});
      return std::nullopt;
    }
    return text;
  }
  // The first `--send` value is the destination, so content needs a size of at least 2.
  // `args.send` is dereferenced unchecked, so callers must have it set.
  if (args.send->size() > 1) return (*args.send)[1];
  log::error("--send requires CONTENT unless --send-file is provided");
  return std::nullopt;
}

// One round of the runner's work as the main loop would do it, without its select.
asio::awaitable<void> drive_runner_once(EpistradRunner& runner) {
  (void)runner.drain_announce_events();
  // The announce events drained just before are discarded, unlike in wait_for_recipient, which
  // looks for the destination among them.
  co_await runner.refresh_route_hops_from_transport();
  runner.drain_link_packets();
  runner.tick();
}

// A message not yet sent can sit in any of three places: the outbound queue, the messages with a
// deferred stamp, or the pending opportunistic deliveries. Checking fewer would end the wait while
// one is still held. Link deliveries are counted apart.
bool queue_drained(EpistradRunner& runner) {
  return runner.router().outbound_queue().empty() && runner.router().deferred_stamp_messages().empty() &&
         runner.pending_opportunistic_deliveries.empty();
}

// With no link delivery manager nothing can be pending, so null counts as 0.
std::size_t link_deliveries_pending(EpistradRunner& runner) {
  auto* manager = runner.link_delivery();
  return manager == nullptr ? 0 : manager->pending_count();
}

}  // namespace

// Settled means nothing is queued and nothing is in flight, not that delivery worked; send_message
// checks the recorded failure separately.
bool one_shot_send_settled(EpistradRunner& runner) {
  return queue_drained(runner) && link_deliveries_pending(runner) == 0;
}

namespace {

// Waits briefly for the recipient's key (and a fresh announce); false when shut down meanwhile.
asio::awaitable<bool> wait_for_recipient(EpistradRunner& runner, const cvn::wire::DestHash& destination,
                                         const std::string& dest_text, const std::string& key_text,
                                         SendMethod method, const cvn::platform::ShutdownSignal& shutdown,
                                         const cvn::platform::Clock& clock) {
  bool announce_seen = false;
  bool key_known = runner.known_identities().contains(key_text);
  // Running out of attempts is not an error: the send goes ahead with a warning, even without a
  // key. Only shutdown returns false.
  for (int attempt = 0; attempt < kRecipientWaitAttempts; ++attempt) {
    for (const auto& handled : runner.drain_announce_events()) {
      if (handled == destination) announce_seen = true;
    }
    co_await runner.refresh_route_hops_from_transport();
    runner.drain_link_packets();
    // Looked up again each round, after the drains, so that a key learned during the wait is
    // noticed.
    key_known = runner.known_identities().contains(key_text);
    if (key_known && announce_seen) co_return true;
    // A propagated message needs only the key, so it does not wait for a fresh announce as the
    // other methods do.
    if (key_known && method == SendMethod::Propagated) {
      log::warn("no fresh path announce received for destination in 15s; sending anyway", {{"dest", dest_text}});
      co_return true;
    }
    if (co_await sleep_or_shutdown(shutdown, kRecipientWaitSleep, clock)) {
      log::info(kInterrupted);
      co_return false;
    }
  }
  if (key_known) {
    log::warn("no fresh path announce received for destination in 15s; sending anyway", {{"dest", dest_text}});
  } else {
    log::warn("no announce received for destination in 15s; sending anyway", {{"dest", dest_text}});
  }
  co_return true;
}

// Composes, signs and queues the message; false (logged) when any step refuses it.
bool compose_and_queue(const Args& args, EpistradRunner& runner, const cvn::wire::DestHash& destination,
                       std::string content) {
  const auto& source = runner.delivery_destination();
  const auto* body = reinterpret_cast<const std::uint8_t*>(content.data());
  auto draft = message::EpMessageDraft::create(destination.bytes, source.bytes, {}, cvn::ByteSpan(body, content.size()),
                                               wire_method(args.send_method));
  // `body` points into this string, so it must not be used past here.
  content.clear();
  content.shrink_to_fit();
  if (!draft) {
    log::error("invalid message size", {{"error", draft.error().message()}});
    return false;
  }
  if (args.send_fields_json) {
    auto fields = parse_send_fields_json(*args.send_fields_json);
    if (!fields) {
      log::error("--send-fields-json: " + fields.error());
      return false;
    }
    log::info("attaching custom fields to --send", {{"count", fields->size()}});
    for (const auto& [id, value] : *fields) {  // the map is in ascending field id
      if (auto set = draft->set_field(id, value); !set) {
        log::error("invalid --send field", {{"error", set.error().message()}});
        return false;
      }
    }
  }
  // Must be set before prepare_outbound, which is given the draft.
  draft->include_ticket = true;
  auto intent = runner.router().prepare_outbound(*draft);
  if (!intent) {
    log::error("reply ticket persistence failed", {{"error", intent.error().message()}});
    return false;
  }
  // The ticket intent is persisted before signing and queueing, so a failure here means no message
  // goes out. The draft is only lent to this call, as signing still needs it.
  if (auto persisted = message::OutboundTicketIntent::persist(std::move(*intent),
                                                              runner.paths().epistra_storage_dir.string(), *draft);
      !persisted) {
    log::error("reply ticket persistence failed", {{"error", persisted.error().message()}});
    return false;
  }
  // The key copy wipes itself when it goes out of scope, whichever way this function leaves.
  std::optional<cvn::crypto::Ed25519PrivateKey> key = runner.identity().get_signing_key();
  if (!key) {
    log::error("identity has no signing key");
    return false;
  }
  auto signed_message = message::sign(std::move(*draft), *key);
  // Drops the key as soon as the signature is made, rather than holding it through the queueing
  // below.
  key.reset();
  if (!signed_message) {
    log::error("failed to sign message", {{"error", signed_message.error().message()}});
    return false;
  }
  if (auto queued = runner.router().submit_signed(std::move(*signed_message)); !queued) {
    log::error("failed to queue message", {{"error", queued.error().message()}});
    return false;
  }
  return true;
}

// From the recipient wait to the printed result; the exit status it leaves.
asio::awaitable<std::int32_t> send_message(const Args& args, EpistradRunner& runner,
                                           const cvn::platform::ShutdownSignal& shutdown,
                                           const cvn::platform::Clock& clock) {
  const std::string& typed = args.send->front();
  const std::string dest_text = normalize_hash_hex(typed);
  // Content and destination are both checked before any path request is queued, so bad input
  // causes no traffic.
  auto content = send_content(args);
  if (!content) co_return 1;
  auto destination = parse_destination_hash(typed);
  if (!destination) {
    log::error(destination.error());
    co_return 1;
  }
  log::info("sending message...", {{"dest", dest_text}});
  // Clears a failure left from earlier, which would otherwise be reported as this message's at the
  // end.
  runner.latest_outbound_failure.reset();

  // Encoded from the parsed bytes rather than taken from the typed text, so the lookup does not
  // depend on how the user wrote the hash.
  const std::string key_text = cvn::platform::hex::encode(destination->bytes);
  if (!runner.known_identities().contains(key_text)) {
    queue_path_request(runner.staging().sender(), *destination, false, "one-shot recipient key discovery");
  }
  if (args.send_method == SendMethod::Propagated && runner.outbound_node) {
    queue_path_request(runner.staging().sender(), *runner.outbound_node, false,
                       "one-shot propagation node readiness");
  }
  if (!co_await wait_for_recipient(runner, *destination, dest_text, key_text, args.send_method, shutdown, clock)) {
    co_return 1;
  }
  if (!compose_and_queue(args, runner, *destination, std::move(*content))) co_return 1;

  bool drained = false;
  // The timeout counts rounds, each with one sleep, and the link stage below starts a new count.
  // With a value of 3, up to 3 rounds run here and up to 3 more there. With 0 the loop is skipped
  // and the send reports a timeout.
  for (std::uint64_t attempt = 0; attempt < args.send_timeout_secs && !drained; ++attempt) {
    co_await drive_runner_once(runner);
    if (co_await sleep_or_shutdown(shutdown, kSendAttemptSleep, clock)) {
      log::info(kInterrupted);
      co_return 1;
    }
    drained = queue_drained(runner);
  }
  if (!drained) {
    log::warn("message send timed out before delivery completed");
    std::cerr << "Error: send timed out (delivery was not confirmed)\n" << std::flush;
    co_return 1;
  }

  if (!one_shot_send_settled(runner)) {
    log::info("waiting for link delivery to complete...");
    bool completed = false;
    for (std::uint64_t attempt = 0; attempt < args.send_timeout_secs && !completed; ++attempt) {
      co_await drive_runner_once(runner);
      if (co_await sleep_or_shutdown(shutdown, kSendAttemptSleep, clock)) {
        log::info(kInterrupted);
        co_return 1;
      }
      // A link delivery that failed and is to be retried puts its message back in the queue: the
      // send is done only once that copy has gone out too.
      completed = one_shot_send_settled(runner);
    }
    if (!completed) {
      log::warn("link delivery did not complete before timeout",
                {{"timeout_secs", args.send_timeout_secs}});
      std::cerr << "Error: link delivery did not complete in time\n" << std::flush;
      co_return 1;
    }
  }

  // Checked only once everything has settled, because empty queues look the same after a failed
  // delivery as after a good one.
  if (runner.latest_outbound_failure) {
    log::warn("message send failed during link delivery", {{"reason", *runner.latest_outbound_failure}});
    std::cerr << "Error: link delivery failed: " << *runner.latest_outbound_failure << "\n" << std::flush;
    co_return 1;
  }
  log::info("message sent successfully");
  std::cout << "Message sent to " << dest_text << "\n" << std::flush;
  co_return 0;
}

}  // namespace

asio::awaitable<std::int32_t> run_one_shot_send(const Args& args, EpistradRunner& runner,
                                                cvn::platform::ShutdownSignal shutdown,
                                                const cvn::platform::Clock& clock) {
  const std::int32_t status = co_await send_message(args, runner, shutdown, clock);
  // Triggered whatever status came back, so that whatever else waits on this signal stops once the
  // send is over.
  shutdown.trigger();
  co_return status;
}

}  // namespace epistra::daemon
