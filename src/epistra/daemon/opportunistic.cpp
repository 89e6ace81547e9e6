// Confirmation and retry of opportunistic sends: the two tick steps that settle what
// `execute_encrypted_actions` kept aside.
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;

// Empties the proof channel without waiting. A matching proof removes the pending entry before
// completing the message, so the retry step can no longer resend it.
void EpistradRunner::drain_destination_delivery_proofs() {
  for (;;) {
    auto received = receivers_->delivery_proofs.try_recv();
    if (!received) return;
    const std::string& id_text = received->message_id;
    const auto bytes = cvn::platform::hex::decode(id_text);
    if (!bytes) {
      log::warn("ignored malformed destination delivery-proof id", {{"msg_id", id_text}});
      continue;
    }
    // The copy below writes into a fixed-size id: a longer input would run past its end, and a
    // shorter one would leave trailing zeros that form a different id.
    if (bytes->size() != message::MessageId{}.size()) {
      log::warn("ignored destination delivery-proof id with invalid length", {{"msg_id", id_text}});
      continue;
    }
    message::MessageId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    const auto found = pending_opportunistic_deliveries.find(id);
    // A second proof for the same message ends here, since the first one removed the entry.
    if (found == pending_opportunistic_deliveries.end()) {
      log::debug("delivery proof does not match an in-flight opportunistic message", {{"msg_id", id_text}});
      continue;
    }
    // Moved out first, because erasing destroys the stored entry.
    auto pending = std::move(found->second);
    pending_opportunistic_deliveries.erase(found);
    router_.complete_outbound_message(std::move(pending.message));
    if (received->rtt) {
      // Seconds to milliseconds: a round trip of 0.25 s is logged as 250.
      const double rtt_ms = cvn::platform::duration_as_secs_f64(*received->rtt) * 1000.0;
      log::info("opportunistic message delivery confirmed", {{"msg_id", id_text}, {"rtt_ms", rtt_ms}});
    } else {
      // No round trip known: the field is left out rather than given a made-up value.
      log::info("opportunistic message delivery confirmed", {{"msg_id", id_text}});
    }
  }
}

void EpistradRunner::retry_due_opportunistic_deliveries(double now) {
  // Ids are collected first because erasing entries inside the range loop would invalidate its
  // iterator. The bound is inclusive: an entry with `retry_at` 100.0 is due at 100.0 but not at
  // 99.9.
  std::vector<message::MessageId> due;
  for (const auto& [id, pending] : pending_opportunistic_deliveries) {
    if (pending.retry_at <= now) due.push_back(id);
  }
  for (const auto& id : due) {
    const auto found = pending_opportunistic_deliveries.find(id);
    if (found == pending_opportunistic_deliveries.end()) continue;
    auto pending = std::move(found->second);
    pending_opportunistic_deliveries.erase(found);
    const std::string id_hex = cvn::platform::hex::encode(id);
    // Logged before the move below, which takes the message and its attempt count away.
    log::debug("opportunistic delivery still awaiting proof; scheduling retry",
               {{"msg_id", id_hex}, {"attempts", pending.message.metadata().delivery_attempts}});
    auto queued = router_.try_send(std::move(pending.message));
    if (!queued) {
      std::string reason = "failed to schedule opportunistic retry: " + queued.error().message();
      log::warn("", {{"msg_id", id_hex}, {"reason", reason}});
      // Moved only after the log has used the text. If several retries fail in one pass, the last
      // reason is the one kept.
      latest_outbound_failure = std::move(reason);
    }
  }
}

}  // namespace epistra::daemon
