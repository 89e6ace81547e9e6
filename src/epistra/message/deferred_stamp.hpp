// The router's background stamp search: one job on the runtime's pool for blocking work, reached
// through a cancel flag and answering once on a one-shot channel. Owned by epistra_message; the
// only part of the library that needs the async runtime.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/message/stamper.hpp"

namespace cvn::platform {
class Runtime;
}

namespace epistra::message {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DeferredStampJob {
  CancelFlag cancel;  // set it to abandon the search
  cvn::platform::oneshot::Receiver<DeferredStampResult> result;
};

// Cost 0 answers Found with 32 zero bytes without a workblock. Otherwise the search runs under the
// cancellable search's limits: a cost above 57, a set flag or an exhausted budget answers Cancelled.
// The job reads `clock` (for its slow-search log) until it has answered, so the clock outlives it.
DeferredStampJob spawn_deferred_stamp_on(cvn::platform::Runtime& runtime, const std::array<std::uint8_t, 32>& material,
                                         std::uint8_t cost, std::uint32_t rounds,
                                         const cvn::platform::Clock& clock = cvn::platform::system_clock());

}  // namespace epistra::message
