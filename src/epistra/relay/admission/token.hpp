// The authority of one downloaded message to report its outcome to the download client, once,
// and only while the client's download generation is still the one it was issued in. Owned by
// epistra_relay; the propagation client issues tokens, the daemon's download stages resolve them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "cvn/platform/channel.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/admission/records.hpp"

namespace epistra::relay::admission {

// The consumer's generation; only the consumer stores into it.
using GenerationHandle = std::shared_ptr<std::atomic<std::uint64_t>>;
using ResolutionSender = cvn::platform::mpsc::UnboundedSender<AdmissionResolution>;
using ResolutionReceiver = cvn::platform::mpsc::UnboundedReceiver<AdmissionResolution>;

// Move-only. Destroyed while it still holds its sender, it reports Failed(Cancelled); a moved-from
// token holds nothing and reports nothing.
class DownloadAdmissionToken {
 public:
  DownloadAdmissionToken(GenerationHandle current_generation, const AdmissionScope& scope,
                         std::uint64_t issued_generation, ResolutionSender sender);
  // A token of the generation's current value with a new sender on the consumer's channel.
  static DownloadAdmissionToken issue(const GenerationHandle& current_generation, const AdmissionScope& scope,
                                      const ResolutionSender& sender);

  DownloadAdmissionToken(DownloadAdmissionToken&& other) noexcept;
  DownloadAdmissionToken& operator=(DownloadAdmissionToken&& other) noexcept;
  DownloadAdmissionToken(const DownloadAdmissionToken&) = delete;
  DownloadAdmissionToken& operator=(const DownloadAdmissionToken&) = delete;
  ~DownloadAdmissionToken();

  bool is_current() const;
  // Reports `outcome` at most once; see the README for when it is withheld.
  static std::expected<void, AdmissionError> resolve(DownloadAdmissionToken token, const AdmissionOutcome& outcome);
  // As resolve, running `after_send` between the send and the second currency test (tests race a
  // revocation against the send with it).
  static std::expected<void, AdmissionError> resolve_observed(DownloadAdmissionToken token,
                                                              const AdmissionOutcome& outcome,
                                                              const std::function<void()>& after_send);

  const AdmissionScope& scope() const { return scope_; }
  std::uint64_t issued_generation() const { return issued_generation_; }
  bool holds_sender() const { return resolution_sender_.has_value(); }

 private:
  void cancel();

  GenerationHandle current_generation_;
  AdmissionScope scope_;
  std::uint64_t issued_generation_ = 0;
  std::optional<ResolutionSender> resolution_sender_;
};

// One downloaded message handed to the daemon: a view of its bytes inside the retained response,
// and its token.
struct DownloadedPropagationMessage {
  message::SharedSlice body;
  DownloadAdmissionToken token;
};

}  // namespace epistra::relay::admission
