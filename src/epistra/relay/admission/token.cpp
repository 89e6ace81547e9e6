// Download admission tokens: one resolution per token at most, withheld once the generation moved on.
#include "epistra/relay/admission/token.hpp"

namespace epistra::relay::admission {

// Lets one message report its outcome to the consumer at most once. issue stamps the token with
// the generation of that moment, and the sender it holds is the right to report: taking it out
// leaves nothing for a second report. resolve receives the token by value, so on each way out the
// destructor runs and sends a cancellation if the sender is still there. The generation is tested
// before the send and again after it.
DownloadAdmissionToken::DownloadAdmissionToken(GenerationHandle current_generation, const AdmissionScope& scope,
                                               std::uint64_t issued_generation, ResolutionSender sender)
    : current_generation_(std::move(current_generation)),
      scope_(scope),
      issued_generation_(issued_generation),
      resolution_sender_(std::move(sender)) {}

DownloadAdmissionToken DownloadAdmissionToken::issue(const GenerationHandle& current_generation,
                                                     const AdmissionScope& scope, const ResolutionSender& sender) {
  return DownloadAdmissionToken(current_generation, scope, current_generation->load(std::memory_order_acquire),
                                sender);
}

// Moving a std::optional leaves the source engaged, so a defaulted move would have the moved-from
// token send a cancellation when destroyed. The exchange empties it; the generation handle is
// copied and stays usable in both.
DownloadAdmissionToken::DownloadAdmissionToken(DownloadAdmissionToken&& other) noexcept
    : current_generation_(other.current_generation_),
      scope_(other.scope_),
      issued_generation_(other.issued_generation_),
      resolution_sender_(std::exchange(other.resolution_sender_, std::nullopt)) {}

DownloadAdmissionToken& DownloadAdmissionToken::operator=(DownloadAdmissionToken&& other) noexcept {
  // Without this test a self-move would cancel the token's own message.
  if (this != &other) {
    cancel();  // the token overwritten here is destroyed unresolved
    current_generation_ = other.current_generation_;
    scope_ = other.scope_;
    issued_generation_ = other.issued_generation_;
    resolution_sender_ = std::exchange(other.resolution_sender_, std::nullopt);
  }
  return *this;
}

DownloadAdmissionToken::~DownloadAdmissionToken() { cancel(); }

void DownloadAdmissionToken::cancel() {
  // No currency test: the consumer discards a stale cancellation itself.
  if (auto sender = std::exchange(resolution_sender_, std::nullopt)) {
    (void)sender->send(
        AdmissionResolution{scope_, issued_generation_, AdmissionOutcome::failed(SuppressionReason::Cancelled)});
  }
}

bool DownloadAdmissionToken::is_current() const {
  return current_generation_ && current_generation_->load(std::memory_order_acquire) == issued_generation_;
}

std::expected<void, AdmissionError> DownloadAdmissionToken::resolve(DownloadAdmissionToken token,
                                                                    const AdmissionOutcome& outcome) {
  return resolve_observed(std::move(token), outcome, {});
}

std::expected<void, AdmissionError> DownloadAdmissionToken::resolve_observed(DownloadAdmissionToken token,
                                                                             const AdmissionOutcome& outcome,
                                                                             const std::function<void()>& after_send) {
  // Only an admitted outcome carries a record to compare. This comes before the generation test,
  // so a mismatch is reported as wrong scope even for a revoked token.
  if (const auto* admitted = std::get_if<AdmissionOutcome::Admitted>(&outcome.value)) {
    // The token keeps its sender, so its destruction reports its own scope as cancelled.
    if (admitted->record.scope != token.scope_) return std::unexpected(AdmissionError::wrong_scope());
  }
  if (!token.is_current()) {
    // Dropping the sender keeps the token's destruction from sending Cancelled on behalf of a
    // revoked generation.
    token.resolution_sender_.reset();
    return std::unexpected(AdmissionError::not_committed("download generation was revoked"));
  }
  // Taken out before the send, so a failed send is not followed by a second attempt from the
  // destructor.
  auto sender = std::exchange(token.resolution_sender_, std::nullopt);
  // A moved-from token keeps its generation handle and can pass is_current; it is stopped here.
  if (!sender) return std::unexpected(AdmissionError::not_committed("download authority already consumed"));
  if (!sender->send(AdmissionResolution{token.scope_, token.issued_generation_, outcome})) {
    return std::unexpected(AdmissionError::not_committed("download consumer is closed"));
  }
  if (after_send) after_send();
  // A revocation racing the send: the resolution is queued, and the consumer discards it.
  if (!token.is_current()) return std::unexpected(AdmissionError::not_committed("download generation was revoked"));
  return {};
}

}  // namespace epistra::relay::admission
