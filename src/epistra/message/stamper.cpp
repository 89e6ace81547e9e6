// The stamp construction and the searches. The workblock is hashed once per search; a candidate
// only finishes a copy of that state, so its cost does not grow with the rounds.
#include "epistra/message/stamper.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>

#include "cvn/crypto/hkdf.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/message/message.hpp"

namespace epistra::message {
namespace {

namespace log = cvn::platform::log;

// A successful search is logged only if it took longer than this; an exhausted one is logged
// regardless.
constexpr auto kSlowSearchLog = std::chrono::milliseconds(250);

// Zero bytes add 8 each and the first other byte ends the count: 00 00 1F gives 8 + 8 + 3 = 19. A
// digest of zeros only gives 256.
unsigned leading_zero_bits(const cvn::crypto::Sha256Digest& digest) {
  unsigned bits = 0;
  for (std::uint8_t b : digest) {
    if (b != 0) return bits + static_cast<unsigned>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

cvn::crypto::Sha256Stream absorbed(ByteSpan material, std::uint32_t rounds) {
  cvn::crypto::Sha256Stream base;
  base.update(stamp_workblock(material, rounds));
  return base;
}

long long elapsed_ms(const cvn::platform::Clock& clock, cvn::platform::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cvn::platform::saturating_since(clock.now(), start))
      .count();
}

}  // namespace

// Each round hashes the material with the round number into a salt and expands the material under
// it to 256 bytes. At kMessageStampRounds the block is 3000 x 256 = 768000 bytes, all held in
// memory.
Bytes stamp_workblock(ByteSpan material, std::uint32_t rounds) {
  Bytes block;
  block.reserve(static_cast<std::size_t>(rounds) * kWorkblockRoundBytes);
  for (std::uint32_t i = 0; i < rounds; ++i) {
    // The round number enters the salt in its msgpack encoding. Any change to that encoding
    // changes the workblock, and stamps made before would no longer reach their value.
    const Bytes counter = encode_value(cvn::platform::msgpack::Value(i));
    const auto salt = cvn::crypto::sha256_concat({material, counter});
    auto expanded = cvn::crypto::hkdf_sha256(kWorkblockRoundBytes, material, ByteSpan(salt), std::nullopt);
    if (!expanded) {
      log::error("HKDF expand failed for stamp workblock");
      std::abort();
    }
    block.insert(block.end(), expanded->span().begin(), expanded->span().end());
  }
  return block;
}

unsigned stamp_value(ByteSpan workblock, ByteSpan stamp) {
  return leading_zero_bits(cvn::crypto::sha256_concat({workblock, stamp}));
}

unsigned stamp_value_from_base(const cvn::crypto::Sha256Stream& base, ByteSpan stamp) {
  // Finishing a hash uses up its state, so the work is done on a copy and the base can serve the
  // next stamp.
  cvn::crypto::Sha256Stream state(base);
  state.update(stamp);
  return leading_zero_bits(state.finish());
}

bool validate_stamp(ByteSpan material, ByteSpan stamp, std::uint8_t cost, std::uint32_t rounds) {
  // Cost 0 accepts any stamp, whatever its length, and skips building the workblock.
  if (cost == 0) return true;
  return stamp_value(stamp_workblock(material, rounds), stamp) >= cost;
}

bool validate_peering_key(ByteSpan material, ByteSpan key, std::uint8_t cost) {
  return validate_stamp(material, key, cost, kPeeringKeyRounds);
}

std::optional<PnStamp> validate_pn_stamp(ByteSpan entry, std::uint8_t cost) {
  if (entry.size() < kMinStampedRelayEntry) return std::nullopt;
  // The size check above keeps this subtraction from wrapping around.
  const ByteSpan payload = entry.first(entry.size() - 32);
  PnStamp out;
  out.transient_id = cvn::crypto::sha256(payload);
  std::copy(entry.end() - 32, entry.end(), out.stamp.begin());
  // The stamp is bound to the hash of the payload, not to the payload itself. The value is
  // computed even for cost 0, because it is part of the result.
  out.value = stamp_value(stamp_workblock(out.transient_id, kRelayStampRounds), out.stamp);
  if (out.value < cost) return std::nullopt;
  // The payload is copied only once the stamp has passed, so a refused entry costs no copy.
  out.payload.assign(payload.begin(), payload.end());
  return out;
}

// Members are initialised in the order of their declaration, so base_ must stay declared before
// scratch_, which copies it.
StampSearch::StampSearch(ByteSpan material, std::uint32_t rounds)
    : base_(absorbed(material, rounds)), scratch_(base_), candidates_(kCandidateBatch * 32) {}

std::optional<FoundStamp> StampSearch::try_candidates(std::uint8_t cost, std::size_t count) {
  while (count > 0) {
    const std::size_t batch = std::min(count, kCandidateBatch);
    cvn::crypto::fill_random(std::span(candidates_.data(), batch * 32));
    for (std::size_t i = 0; i < batch; ++i) {
      const ByteSpan candidate(candidates_.data() + i * 32, 32);
      // Restores the state that has absorbed the workblock; without this each candidate would be
      // hashed after the previous one.
      scratch_ = base_;
      scratch_.update(candidate);
      const unsigned value = leading_zero_bits(scratch_.finish());
      if (value >= cost) {
        FoundStamp found;
        std::copy(candidate.begin(), candidate.end(), found.stamp.begin());
        found.value = value;
        return found;
      }
    }
    count -= batch;
  }
  return std::nullopt;
}

std::optional<FoundStamp> generate_stamp_cancellable(ByteSpan material, std::uint8_t cost, std::uint32_t rounds,
                                                     const std::atomic<bool>& cancel,
                                                     const cvn::platform::Clock& clock) {
  // A set flag wins even over cost 0, which would otherwise succeed at once.
  if (cancel.load()) return std::nullopt;
  if (cost == 0) return FoundStamp{};
  const cvn::platform::Instant start = clock.now();
  if (cost > kMaxSearchCost) return std::nullopt;

  StampSearch search(material, rounds);
  // A candidate reaches the cost with a chance of 1 in 2^cost, so this is 64 times the average
  // need. Cost 8 gives 16384 candidates, tried in 17 batches with 384 in the last. At cost 57 it
  // is 2^63, which still fits; 58 would shift the bit out.
  std::uint64_t budget = std::uint64_t{64} << cost;
  while (budget > 0) {
    if (cancel.load()) return std::nullopt;
    const auto batch = static_cast<std::size_t>(std::min<std::uint64_t>(budget, kCandidateBatch));
    if (auto found = search.try_candidates(cost, batch)) {
      const long long ms = elapsed_ms(clock, start);
      if (cvn::platform::saturating_since(clock.now(), start) > kSlowSearchLog)
        log::info("stamp generated", {{"cost", cost}, {"value", found->value}, {"elapsed_ms", ms}});
      return found;
    }
    budget -= batch;
  }
  log::warn("stamp search exhausted iteration cap", {{"cost", cost}, {"elapsed_ms", elapsed_ms(clock, start)}});
  return std::nullopt;
}

}  // namespace epistra::message
