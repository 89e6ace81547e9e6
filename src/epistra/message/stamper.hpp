// Proof-of-work stamps: the workblock bound to 32 bytes of material, a stamp's value (leading zero
// bits of SHA-256 over workblock and stamp), the checks, and the cancellable search. Owned by
// epistra_message; messages, relay entries, peering keys and discovery announces are stamped here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"

namespace epistra::message {

using cvn::ByteSpan;
using cvn::Bytes;

using Stamp = std::array<std::uint8_t, 32>;

// Rounds of the workblock per use (each round adds 256 bytes).
inline constexpr std::uint32_t kMessageStampRounds = 3000;
inline constexpr std::uint32_t kRelayStampRounds = 1000;
inline constexpr std::uint32_t kPeeringKeyRounds = 25;
inline constexpr std::uint32_t kDiscoveryStampRounds = 20;
inline constexpr std::size_t kWorkblockRoundBytes = 256;
// Searches refuse a higher cost at once: 64 x 2^cost candidates would not fit the budget's count.
inline constexpr std::uint8_t kMaxSearchCost = 57;
// Candidates drawn per random call and tried between two looks at a cancel flag.
inline constexpr std::size_t kCandidateBatch = 1000;
// A relay entry is longer than this (its last 32 bytes are the stamp).
inline constexpr std::size_t kMinStampedRelayEntry = 145;

struct FoundStamp {
  Stamp stamp{};
  unsigned value = 0;
  friend bool operator==(const FoundStamp&, const FoundStamp&) = default;
};

// The outcome of a background search.
struct DeferredStampResult {
  struct Found {
    unsigned value = 0;
    Stamp stamp{};
  };
  struct Cancelled {};
  std::variant<Found, Cancelled> outcome;

  const Found* found() const { return std::get_if<Found>(&outcome); }
  bool cancelled() const { return std::holds_alternative<Cancelled>(outcome); }
};

// Rounds x 256 bytes derived from the material.
Bytes stamp_workblock(ByteSpan material, std::uint32_t rounds);
// Leading zero bits of SHA-256(workblock || stamp), 0..256.
unsigned stamp_value(ByteSpan workblock, ByteSpan stamp);
// The same, from a hash state that has absorbed the workblock (the state itself is left as it is).
unsigned stamp_value_from_base(const cvn::crypto::Sha256Stream& base, ByteSpan stamp);

bool validate_stamp(ByteSpan material, ByteSpan stamp, std::uint8_t cost, std::uint32_t rounds);
bool validate_peering_key(ByteSpan material, ByteSpan key, std::uint8_t cost);

struct PnStamp {
  Bytes payload;  // the entry without its stamp
  std::array<std::uint8_t, 32> transient_id{};
  Stamp stamp{};
  unsigned value = 0;
};
// A relay entry whose last 32 bytes are a stamp reaching `cost` over its transient id.
std::optional<PnStamp> validate_pn_stamp(ByteSpan entry, std::uint8_t cost);

// A search over one material: the workblock is absorbed once, and each candidate costs one copy of
// that state, 32 bytes and a finish; candidates are drawn from the random source a batch at a time.
class StampSearch {
 public:
  StampSearch(ByteSpan material, std::uint32_t rounds);

  // Up to `count` fresh candidates; the first whose value reaches `cost`.
  std::optional<FoundStamp> try_candidates(std::uint8_t cost, std::size_t count);
  const cvn::crypto::Sha256Stream& base() const { return base_; }

 private:
  cvn::crypto::Sha256Stream base_;
  cvn::crypto::Sha256Stream scratch_;
  Bytes candidates_;
};

// Cost 0: 32 zero bytes at once. A cost above 57, a set flag (looked at before every 1000th
// candidate) or 64 x 2^cost candidates without success: nothing.
std::optional<FoundStamp> generate_stamp_cancellable(ByteSpan material, std::uint8_t cost, std::uint32_t rounds,
                                                     const std::atomic<bool>& cancel,
                                                     const cvn::platform::Clock& clock = cvn::platform::system_clock());

}  // namespace epistra::message
