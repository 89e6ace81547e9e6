// The background stamp job.
#include "epistra/message/deferred_stamp.hpp"

#include "cvn/platform/runtime.hpp"

namespace epistra::message {

DeferredStampJob spawn_deferred_stamp_on(cvn::platform::Runtime& runtime, const std::array<std::uint8_t, 32>& material,
                                         std::uint8_t cost, std::uint32_t rounds, const cvn::platform::Clock& clock) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = cvn::platform::oneshot::channel<DeferredStampResult>();
  // Dropping the join handle detaches the job; its one answer goes through the channel.
  (void)runtime.spawn_blocking([material, cost, rounds, &clock, flag = cancel, tx = std::move(tx)]() mutable {
    DeferredStampResult result{DeferredStampResult::Cancelled{}};
    if (cost == 0) {
      result.outcome = DeferredStampResult::Found{0, {}};
    } else if (auto found = generate_stamp_cancellable(material, cost, rounds, *flag, clock)) {
      result.outcome = DeferredStampResult::Found{found->value, found->stamp};
    }
    // A receiver that has gone is no one's concern.
    (void)std::move(tx).send(std::move(result));
  });
  return DeferredStampJob{std::move(cancel), std::move(rx)};
}

}  // namespace epistra::message
