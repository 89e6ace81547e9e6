// What the control destination and the "/get" workers read of the runner (`ControlSnapshot`,
// rebuilt by `refresh_control_state`) and what they hand back to it (`ControlCommand`).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::daemon {

struct ControlSnapshot {
  // The daemon's own identity first, then the router's control-allowed identities, each once.
  std::vector<cvn::wire::IdentityHash> control_allowed;
  // Identities allowed to fetch from the relay when authentication is required.
  std::vector<cvn::wire::IdentityHash> allowed;
  // The encoded statistics map; only on a relay node, after the first refresh.
  std::optional<cvn::Bytes> statistics;
  // Destination hashes of the router's peer table.
  std::set<cvn::wire::DestHash> peers;
  bool auth_required = false;
};

struct ControlCommand {
  static constexpr std::uint8_t kSync = 0;
  static constexpr std::uint8_t kUnpeer = 1;
  std::uint8_t kind = kSync;
  cvn::wire::DestHash peer;
};

// True when the runner still takes commands, else 0xFE.
cvn::Bytes queue_control_command(cvn::platform::mpsc::UnboundedSender<ControlCommand> sender,
                                 ControlCommand command);

// The control-allowed list of a snapshot: `own` first, then `configured` in order, without repeats.
std::vector<cvn::wire::IdentityHash> control_allowed_list(const cvn::wire::IdentityHash& own,
                                                          const std::vector<std::array<std::uint8_t, 16>>& configured);

}  // namespace epistra::daemon
