// One budget of descriptors for every connection the process accepts, whichever server takes it,
// so several servers filling up together still leave the process the descriptors it needs for its
// files, identities, logs, listeners and its own outgoing connections, and never reach the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace cvn::platform {

// Descriptors the budget leaves to everything but accepted connections (half the limit when the
// limit is below twice this).
inline constexpr std::size_t kDescriptorReserve = 128;
// Places of the budget only the control plane's own connections may take: a flood of peer
// connections cannot shut the node's operator out. The control servers hold at most 64 each.
inline constexpr std::size_t kControlShare = 64;

class DescriptorBudget {
 public:
  enum class Claim : std::uint8_t {
    Peer,     // a connection a peer opens to an interface server; leaves the control share free
    Control,  // a connection to the control plane; may take any place
  };

  // One accepted connection's place, freed when destroyed (with the connection's descriptor).
  class Place {
   public:
    Place(Place&& o) noexcept;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class DescriptorBudget;
    struct State;
    explicit Place(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  // A budget of `places` (fixed), of which `control_share` only for the control plane.
  DescriptorBudget(std::size_t places, std::size_t control_share);

  // The process's budget: sized at every take under the descriptor limit in force (so a limit
  // raised at start-up counts), `kControlShare` of it kept for the control plane.
  static DescriptorBudget& process();

  // The places under a descriptor limit of `soft_limit`: the limit less the reserve, or half of
  // it when that is less; never below 2 (one for a peer, one for the control plane).
  static std::size_t places_under(std::uint64_t soft_limit);

  // A place, or none when every place is taken; for a peer also when no more places are free than
  // the control share.
  std::optional<Place> take(Claim claim);

  std::size_t places() const;
  std::size_t taken() const;

 private:
  DescriptorBudget();  // the process's
  std::shared_ptr<Place::State> state_;
};

}  // namespace cvn::platform
