/*
 * Packs an announce with a deadline and a one-shot reply sender, queues it without waiting and
 * gives the caller the reply's receiving end.
 */
#include "cvn/transport/announce_dispatch.hpp"

#include <algorithm>
#include <chrono>

namespace cvn::transport {

std::expected<platform::oneshot::Receiver<AnnounceDispatchResult>, AnnounceDispatchRefusal>
AnnounceDispatchHandle::try_dispatch(Bytes packet, std::optional<std::uint64_t> target_interface,
                                     platform::Duration timeout, const platform::Clock& clock) const {
  constexpr platform::Duration kMaxTimeout = std::chrono::seconds(120);
  // The cap applies before the addition: a timeout of 300 s gives now + 120 s. Saturating keeps
  // the sum from overflowing.
  auto deadline = platform::saturating_add(clock.now(), std::min(timeout, kMaxTimeout));
  auto [tx, rx] = platform::oneshot::channel<AnnounceDispatchResult>();
  auto sent = sender_.try_send(AnnounceDispatchRequest{target_interface, deadline, std::move(packet), std::move(tx)});
  if (!sent) return std::unexpected(sent.error().is_full() ? AnnounceDispatchRefusal::Full : AnnounceDispatchRefusal::Closed);
  return std::move(rx);
}

}  // namespace cvn::transport
