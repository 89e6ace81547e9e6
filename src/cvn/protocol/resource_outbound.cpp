// The sending side of a resource transfer.
#include "cvn/protocol/resource_outbound.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/protocol/compression.hpp"
#include "cvn/protocol/resource_control.hpp"

namespace cvn::protocol {

using platform::Duration;
using platform::Instant;
using namespace std::chrono_literals;

namespace {

// Streams larger than this are never offered to the compressor.
constexpr std::uint64_t kMaxCompressInput = 64ull * 1024 * 1024;
// The largest length the three-byte field can carry: 16,777,215 bytes.
constexpr std::uint64_t kMaxMetadataPrefixable = 0xFFFFFF;
// Attempts 0 to 4 may be thrown away for a collision; attempt 5 is kept even if it has one, so the
// loop ends.
constexpr unsigned kMaxCollisionRebuilds = 5;
// How far past the search start a request may name parts.
constexpr std::uint64_t kRequestScanSpan = 224;
// How many parts before the position named by a hash map request stay within reach, so parts lost
// shortly before it can still be asked for again.
constexpr std::uint64_t kSearchBacktrack = 76;

// Lets map hashes be sorted and compared as integers. The byte order is the machine's own, which
// does no harm because the values are compared with each other and not sent.
std::uint32_t as_u32(const MapHash& h) {
  std::uint32_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

std::uint32_t as_u32(const std::uint8_t* p) {
  std::uint32_t v;
  // The copy is needed because hashes in a frame start at offsets such as 33 or 37, where a direct
  // 32-bit read would be misaligned.
  std::memcpy(&v, p, sizeof v);
  return v;
}

Duration advertisement_timeout(Duration rtt) {
  // A round trip of 0.5 s gives 4 s. The added second leaves some time when the round trip is
  // still zero.
  return platform::saturating_add(platform::saturating_mul(rtt, 6), Duration(1s));
}

}  // namespace

// --- OutboundResource ---------------------------------------------------------------------------

std::expected<OutboundResource, ResourceError> OutboundResource::create(ByteSpan data, bool compress,
                                                                        const Encryptor& encryptor) {
  return with_options_inner(data, compress, std::nullopt, false, kPartSize, encryptor, 0);
}

std::expected<OutboundResource, ResourceError> OutboundResource::with_options(ByteSpan data, bool compress,
                                                                              const std::optional<Bytes>& metadata,
                                                                              bool custom_part_size,
                                                                              std::uint64_t part_size,
                                                                              const Encryptor& encryptor) {
  return with_options_inner(data, compress, metadata, custom_part_size, part_size, encryptor, 0);
}

std::expected<OutboundResource, ResourceError> OutboundResource::with_options_inner(
    ByteSpan data, bool compress, const std::optional<Bytes>& metadata, bool custom_part_size,
    std::uint64_t part_size, const Encryptor& encryptor, unsigned attempt) {
  // A pass that ends in a hash collision starts again from the top with a new random hash, which
  // changes the map hashes of the parts.
  for (;; ++attempt) {
    const std::uint64_t sdu = custom_part_size ? part_size : kPartSize;
    // A zero part size would divide by zero below, and the cutting loop would not advance.
    if (sdu == 0) return std::unexpected(ResourceError::InvalidAdvertisement{});
    if (auto ok = resource_control::preflight_outbound_with_sdu(data.size(), metadata.has_value(),
                                                                metadata ? metadata->size() : 0, std::nullopt, false,
                                                                static_cast<bool>(encryptor), sdu, kDefaultMtu);
        !ok) {
      return std::unexpected(ok.error());
    }
    std::optional<Bytes> prefix;
    if (!metadata) {
      if (data.size() > kMaxEfficientSize) return std::unexpected(ResourceError::TooLarge{});
    } else {
      if (metadata->size() > kMaxMetadataPrefixable) return std::unexpected(ResourceError::MetadataTooLarge{});
      const auto len = metadata->size();
      // Length in three bytes, high byte first: 258 becomes 00 01 02. The receiver reads it back
      // the same way in assemble_stream.
      prefix = Bytes{static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(len)};
      prefix->insert(prefix->end(), metadata->begin(), metadata->end());
      // The prefix travels in the same stream as the data, so both share one size limit.
      if (prefix->size() + data.size() > kMaxEfficientSize) return std::unexpected(ResourceError::TooLarge{});
    }

    OutboundResource r;
    crypto::fill_random(r.random_hash);
    Bytes stream;
    stream.reserve((prefix ? prefix->size() : 0) + data.size());
    if (prefix) stream.insert(stream.end(), prefix->begin(), prefix->end());
    stream.insert(stream.end(), data.begin(), data.end());

    bool compressed = false;
    Bytes body;
    // An input over the limit goes out as it is. The flag returned by the compressor is kept,
    // because the receiver decompresses only when it is set.
    if (compress && stream.size() <= kMaxCompressInput) {
      auto [out, used] = compression::try_compress(stream);
      body = std::move(out);
      compressed = used;
    } else {
      body = stream;
    }
    // The order is fixed by the receiver, which undoes it backwards: join the parts, decrypt, drop
    // the random hash, decompress. The random hash therefore stands outside the compressed body
    // but inside the encryption.
    Bytes payload;
    payload.reserve(kRandomHashLen + body.size());
    payload.insert(payload.end(), r.random_hash.begin(), r.random_hash.end());
    payload.insert(payload.end(), body.begin(), body.end());
    body = Bytes();
    if (encryptor) payload = encryptor(payload);

    // Taken after encryption, so it counts the bytes that are cut into parts and not those of the
    // caller.
    r.transfer_size = payload.size();
    // Both hashes cover the uncompressed stream with its metadata prefix, the form the receiver
    // has in hand after decompression.
    r.resource_hash = compute_resource_hash(stream, r.random_hash);
    r.expected_proof = compute_expected_proof(stream, r.resource_hash);

    // Rounds up: 1000 bytes in parts of 400 make three parts, of 400, 400 and 200 bytes.
    const std::size_t n = payload.size() / sdu + (payload.size() % sdu != 0 ? 1 : 0);
    r.parts.reserve(n);
    r.map_hashes.reserve(n);
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(n);
    bool collision = false;
    for (std::size_t off = 0; off < payload.size(); off += sdu) {
      const std::size_t len = std::min<std::size_t>(sdu, payload.size() - off);
      r.parts.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(off),
                           payload.begin() + static_cast<std::ptrdiff_t>(off + len));
      r.map_hashes.push_back(get_map_hash(r.parts.back(), r.random_hash));
      // The receiver places a part by its map hash alone, in the first empty slot that matches.
      // Two parts with equal hashes could therefore land in each other's place and spoil the
      // resource hash.
      if (!seen.insert(as_u32(r.map_hashes.back())).second) collision = true;
    }
    if (collision && attempt < kMaxCollisionRebuilds) continue;

    r.data.assign(data.begin(), data.end());
    // The length is read before the prefix is moved away on the next line; data_size then counts
    // prefix and data before compression.
    r.metadata_prefix_len = prefix ? prefix->size() : 0;
    r.metadata_prefix = std::move(prefix);
    r.data_size = r.metadata_prefix_len + data.size();
    r.part_size = sdu;
    r.flags.encrypted = static_cast<bool>(encryptor);
    r.flags.compressed = compressed;
    r.flags.has_metadata = metadata.has_value();
    return r;
  }
}

ResourceAdvertisement OutboundResource::advertisement() const {
  auto adv = ResourceAdvertisement::with_metadata_size(transfer_size, data_size, part_count(), resource_hash,
                                                       random_hash, flags, map_hashes, kHashmapBudget,
                                                       metadata_prefix_len);
  // A resource that is not split keeps the segment values that with_metadata_size gave the
  // advertisement.
  if (flags.split) {
    adv.segment_index = segment_index;
    adv.total_segments = total_segments;
    if (whole_data_hash) adv.original_hash = *whole_data_hash;
  }
  adv.request_id = request_id;
  return adv;
}

// --- OutboundTransfer ---------------------------------------------------------------------------

OutboundTransfer::OutboundTransfer(OutboundResource resource, Duration rtt, const platform::Clock& clock)
    : clock_(&clock),
      resource_(std::move(resource)),
      sent_marks_(resource_.parts.size(), false),
      sent_set_(resource_.parts.size(), false),
      rtt_(rtt),
      last_part_sent_(clock.now()) {}

OutboundTransfer OutboundTransfer::from_resource(OutboundResource resource, Duration rtt,
                                                 const platform::Clock& clock) {
  return OutboundTransfer(std::move(resource), rtt, clock);
}

OutboundTransfer OutboundTransfer::from_prebuilt(OutboundResource resource, Duration rtt,
                                                 const platform::Clock& clock) {
  return OutboundTransfer(std::move(resource), rtt, clock);
}

std::expected<OutboundTransfer, ResourceError> OutboundTransfer::create(ByteSpan data, bool compress, Duration rtt,
                                                                        const platform::Clock& clock) {
  auto r = OutboundResource::create(data, compress);
  if (!r) return std::unexpected(r.error());
  return OutboundTransfer(std::move(*r), rtt, clock);
}

std::expected<OutboundTransfer, ResourceError> OutboundTransfer::new_encrypted(ByteSpan data, bool compress,
                                                                               Duration rtt,
                                                                               const link::LinkKeys& keys,
                                                                               const platform::Clock& clock) {
  auto r = OutboundResource::create(data, compress, link_encryptor(keys));
  if (!r) return std::unexpected(r.error());
  return OutboundTransfer(std::move(*r), rtt, clock);
}

std::expected<Bytes, std::string> OutboundTransfer::build_advertisement() const {
  // A request id that is too long by itself is refused before the advertisement is packed. The
  // packed size is tested again below, since the other fields add to it.
  if (resource_.request_id) {
    const auto len = resource_control::frame_len(resource_.request_id->size());
    if (len > kDefaultMtu) {
      return std::unexpected(
          ResourceError(ResourceError::ControlFrameTooLarge{wire::PacketContext::ResourceAdv, len, kDefaultMtu})
              .message());
    }
  }
  Bytes packed = resource_.advertisement().pack();
  const auto len = resource_control::frame_len(packed.size());
  if (len > kDefaultMtu) {
    return std::unexpected(
        ResourceError(ResourceError::ControlFrameTooLarge{wire::PacketContext::ResourceAdv, len, kDefaultMtu})
            .message());
  }
  return packed;
}

TransferAction OutboundTransfer::tick() {
  if (is_failed(resource_.state)) return TransferAction::Failed{"transfer failed"};
  if (resource_.state == ResourceState::Complete) return TransferAction::Complete{};
  // After the first successful advertisement each further tick is a timeout check, so the owner
  // has to keep calling tick for resends and failures to happen.
  if (advertised_) return check_timeout();
  auto adv = build_advertisement();
  if (!adv) {
    // Recording the failure makes later ticks report it instead of building the same oversized
    // advertisement again.
    resource_.state = ResourceState::Failed;
    return TransferAction::Failed{adv.error()};
  }
  advertised_ = true;
  advertised_at_ = clock_->now();
  // A request answered before this first tick has moved the transfer on already; keep that state.
  if (resource_.state == ResourceState::Prepared) resource_.state = ResourceState::Advertised;
  return TransferAction::SendAdvertisement{std::move(*adv)};
}

Duration OutboundTransfer::part_timeout_limit() const {
  // The part count plus 16 is held to 32 bits, so the sum cannot wrap and the signed cast below
  // stays positive.
  const std::uint64_t p16 = std::min<std::uint64_t>(
      parts_for_latest_request_ > UINT64_MAX - 16 ? UINT64_MAX : parts_for_latest_request_ + 16, 0xFFFFFFFFull);
  const Duration per = platform::saturating_mul(rtt_, 4);
  // Each counted part is given four round trips. With 8 parts and a round trip of 0.5 s this is 2
  // s times 24 plus 78 s, so 126 s.
  return platform::saturating_add(platform::saturating_mul(per, static_cast<std::int64_t>(p16)), Duration(78s));
}

TransferAction OutboundTransfer::check_timeout() {
  const Instant now = clock_->now();
  switch (resource_.state) {
    case ResourceState::Failed:
    case ResourceState::Corrupt:
      return TransferAction::Failed{"transfer failed"};
    case ResourceState::Advertised: {
      if (platform::saturating_since(now, advertised_at_) <= advertisement_timeout(rtt_)) return TransferAction::None{};
      // Four resends follow the first advertisement, each with a full interval of its own, before
      // the transfer fails at the fifth expiry.
      if (adv_retries_ < 4) {
        ++adv_retries_;
        advertised_at_ = now;
        auto adv = build_advertisement();
        if (!adv) {
          resource_.state = ResourceState::Failed;
          return TransferAction::Failed{adv.error()};
        }
        return TransferAction::SendAdvertisement{std::move(*adv)};
      }
      resource_.state = ResourceState::Failed;
      return TransferAction::Failed{"resource advertisement timed out"};
    }
    case ResourceState::Transferring:
    case ResourceState::AwaitingProof: {
      // last_part_sent_ moves when a request brings out a part for the first time. A receiver that
      // keeps asking for the same parts does not extend this limit.
      if (platform::saturating_since(now, last_part_sent_) <= part_timeout_limit()) return TransferAction::None{};
      // Read before the state is overwritten, as it selects the message.
      const bool transferring = resource_.state == ResourceState::Transferring;
      resource_.state = ResourceState::Failed;
      return TransferAction::Failed{transferring ? "resource part requests timed out" : "resource proof timed out"};
    }
    default:
      return TransferAction::None{};
  }
}

std::optional<std::pair<Instant, Duration>> OutboundTransfer::timeout_window() const {
  switch (resource_.state) {
    case ResourceState::Advertised: {
      // Counts the intervals left until the transfer fails, from the latest advertisement. After
      // one resend with a round trip of 0.5 s that is 4 times 4 s, so 16 s.
      const std::int64_t k = adv_retries_ >= 5 ? 1 : static_cast<std::int64_t>(5 - adv_retries_);
      return std::pair{advertised_at_, platform::saturating_mul(advertisement_timeout(rtt_), k)};
    }
    case ResourceState::Transferring:
    case ResourceState::AwaitingProof:
      return std::pair{last_part_sent_, part_timeout_limit()};
    default:
      return std::nullopt;
  }
}

std::vector<TransferAction> OutboundTransfer::handle_request_packet(const ResourceHash& packet_hash, ByteSpan frame) {
  // A repeated packet is dropped here, so the same request delivered twice does not send its parts
  // twice. A retry in a new packet has another hash and passes.
  if (!handled_requests_.insert(packet_hash).second) return {};
  handled_order_.push_back(packet_hash);
  // The oldest hash leaves both the set and the queue, which keeps them equal in content and
  // bounded. A forgotten packet would be handled again if it came back.
  if (handled_order_.size() > kMaxRememberedRequests) {
    handled_requests_.erase(handled_order_.front());
    handled_order_.pop_front();
  }
  return handle_request(frame);
}

void OutboundTransfer::fail_with_cancel(std::vector<TransferAction>& actions) {
  resource_.state = ResourceState::Failed;
  actions.emplace_back(TransferAction::SendCancel{CancelType::Icl, resource_.resource_hash});
}

std::vector<TransferAction> OutboundTransfer::handle_request(ByteSpan frame) {
  std::vector<TransferAction> actions;
  // Compares by position in the enum, so the declaration order of ResourceState matters here, in
  // handle_hmu and in handle_proof.
  if (static_cast<std::uint8_t>(resource_.state) > static_cast<std::uint8_t>(ResourceState::Assembling)) return actions;
  if (frame.empty() || (frame[0] != 0x00 && frame[0] != 0xFF)) return actions;
  const bool exhausted = frame[0] == 0xFF;
  // A 0xFF frame carries the receiver's last known map hash between the flag byte and the resource
  // hash, which pushes the rest back by one hash.
  const std::size_t hash_at = exhausted ? 1 + kMapHashLen : 1;
  // The flag byte plus whole four-byte units leaves a remainder of 1. Two requested hashes give 1
  // + 32 + 8 = 41 bytes, or 45 with the last known hash, and both pass.
  if (frame.size() < hash_at + 32 || frame.size() % 4 != 1) return actions;
  if (!std::equal(resource_.resource_hash.begin(), resource_.resource_hash.end(), frame.begin() + hash_at)) {
    return actions;
  }
  std::vector<std::uint32_t> requested;
  for (std::size_t off = hash_at + 32; off + kMapHashLen <= frame.size(); off += kMapHashLen) {
    requested.push_back(as_u32(frame.data() + off));
  }
  // Sorted for the binary search below; the order in which the receiver named the parts is lost
  // and has no effect.
  std::sort(requested.begin(), requested.end());

  const std::uint64_t n = resource_.parts.size();
  const std::uint64_t start = std::min(search_start_, n);
  // Parts outside this range are not sent even if they are named. With a search start of 0 and
  // 1000 parts, the range is 0 to 223.
  const std::uint64_t end = std::min(n, start + kRequestScanSpan);
  std::uint64_t sent_now = 0;
  bool grew = false;
  for (std::uint64_t i = start; i < end; ++i) {
    // The loop walks parts and not requested hashes, so parts go out by rising index, and a hash
    // named twice sends its part once.
    if (!std::binary_search(requested.begin(), requested.end(), as_u32(resource_.map_hashes[i]))) continue;
    actions.emplace_back(TransferAction::SendPart{i, resource_.parts[i]});
    ++sent_now;
    // Marks the first sending of a part. Resends leave sent_count_ alone, so it can equal the part
    // count only when each part has gone out at least once.
    if (!sent_set_[i]) {
      sent_set_[i] = true;
      ++sent_count_;
      grew = true;
    }
  }

  // A hash-map request whose last map hash is not in the scanned range is a late or reordered
  // one from before the search start last moved: the receiver has had that update already. Acting
  // on it would move the search start past parts still needed and send an update nobody asked for.
  std::optional<std::uint64_t> a;
  // Finds the position just after the last hash the receiver knows, which is the first hash it
  // lacks.
  if (exhausted) {
    const std::uint32_t last = as_u32(frame.data() + 1);
    if (start < end) {
      for (std::uint64_t i = start; i < end; ++i) {
        if (as_u32(resource_.map_hashes[i]) == last) {
          a = i + 1;
          break;
        }
      }
    } else {
      a = start;
    }
  }
  // With the position at 200 the search start moves to 124. At 50 the subtraction would wrap, so
  // zero is used and the start stays where it is.
  if (a) {
    // Never back: a late request found in range must not narrow the scan behind the latest one.
    search_start_ = std::max(search_start_, *a > kSearchBacktrack ? *a - kSearchBacktrack : 0);
    // Hashes are handed out in whole segments, so the next one must start at a multiple of
    // kHashmapMaxLen. A receiver stopping elsewhere has a list that does not fit this transfer,
    // and it is cancelled.
    if (*a % kHashmapMaxLen != 0) {
      fail_with_cancel(actions);
    } else {
      const std::uint64_t segment = *a / kHashmapMaxLen;
      const std::uint64_t from = segment * kHashmapMaxLen;
      const std::uint64_t to = std::min(n, from + kHashmapMaxLen);
      // The receiver already knows the last hash and still asks for more, so there is no segment
      // to answer with.
      if (from >= to) {
        fail_with_cancel(actions);
      } else {
        Bytes hashes;
        hashes.reserve((to - from) * kMapHashLen);
        for (std::uint64_t i = from; i < to; ++i) {
          hashes.insert(hashes.end(), resource_.map_hashes[i].begin(), resource_.map_hashes[i].end());
        }
        actions.emplace_back(
            TransferAction::SendHmu{resource_control::encode_hashmap_update(resource_.resource_hash, segment, hashes)});
      }
    }
  }

  if (sent_now > 0) {
    const Instant now = clock_->now();
    // A transfer started without a known round trip takes it from the advertisement and its first
    // answer. This has to run before the state changes below.
    if (resource_.state == ResourceState::Advertised && rtt_ == Duration::zero()) {
      rtt_ = platform::saturating_since(now, advertised_at_);
    }
    last_activity_ = now;
    // Only new parts restart the timeout and set its part count; a request made up of resends
    // leaves both as they were.
    if (grew) {
      last_part_sent_ = now;
      parts_for_latest_request_ = sent_now;
      adv_retries_ = 0;
    }
    // A cancelled transfer stays failed even though this request still sent parts.
    if (!is_failed(resource_.state)) {
      // Once each part has gone out at least once, what remains is the proof. The count of
      // distinct parts decides, not the size of this request.
      resource_.state = sent_count_ == n ? ResourceState::AwaitingProof : ResourceState::Transferring;
    }
  }
  return actions;
}

// The minimum follows once the window is more than 3 above it: 5 and 2 stay apart, 6 and 2 become
// 6 and 3. The receiver grows its window by the same rule.
void OutboundTransfer::grow_window() {
  auto& r = resource_;
  if (r.window < r.window_max) {
    ++r.window;
    if (r.window - r.window_min > 3) ++r.window_min;
  }
}

void OutboundTransfer::slow_round() {
  auto& r = resource_;
  ++r.slow_rounds;
  r.fast_rounds = 0;
  // One slow round changes no limit; the second in a row lowers the ceiling and cuts a window of 5
  // or more.
  if (r.slow_rounds >= 2) {
    r.window_max = kSlowWindowMax;
    if (r.window >= 5) r.window = kSlowWindowMax;
  }
}

// Reads a frame laid out like a part request as a report of progress: a part in the window that
// the frame does not name is taken as received. It sends nothing and changes only marks, window
// and state.
void OutboundTransfer::handle_hmu(ByteSpan frame) {
  if (static_cast<std::uint8_t>(resource_.state) >= static_cast<std::uint8_t>(ResourceState::Complete)) return;
  if (frame.empty() || (frame[0] != 0x00 && frame[0] != 0xFF)) return;
  const bool exhausted = frame[0] == 0xFF;
  const std::size_t hash_at = exhausted ? 1 + kMapHashLen : 1;
  if (frame.size() < hash_at + 32) return;
  if (!std::equal(resource_.resource_hash.begin(), resource_.resource_hash.end(), frame.begin() + hash_at)) return;
  const std::uint64_t n = resource_.parts.size();
  auto& r = resource_;

  if (exhausted) {
    // A 0xFF frame marks all parts as acknowledged and leaves the proof as the last step. The
    // hashes in the frame are not looked at.
    std::fill(sent_marks_.begin(), sent_marks_.end(), true);
    acked_height_ = n;
    r.state = ResourceState::AwaitingProof;
    grow_window();
    // Called after the growth step, so a lowered ceiling has the last word on the window.
    slow_round();
    return;
  }

  std::vector<std::uint32_t> requested;
  for (std::size_t off = hash_at + 32; off + kMapHashLen <= frame.size(); off += kMapHashLen) {
    requested.push_back(as_u32(frame.data() + off));
  }
  std::sort(requested.begin(), requested.end());
  std::uint64_t marked = 0;
  const std::uint64_t end = std::min(n, acked_height_ + r.window);
  for (std::uint64_t i = acked_height_; i < end; ++i) {
    if (sent_marks_[i]) continue;
    // A part still asked for has not arrived and stays unmarked. With acknowledged height 10,
    // window 4 and part 12 named, parts 10, 11 and 13 are marked and the height then stops at 12.
    if (std::binary_search(requested.begin(), requested.end(), as_u32(r.map_hashes[i]))) continue;
    sent_marks_[i] = true;
    ++marked;
  }
  while (acked_height_ < n && sent_marks_[acked_height_]) ++acked_height_;
  if (marked > 0) {
    // The clock runs from the latest advertisement. When no time has passed, the rate becomes
    // infinite and counts as fast instead of dividing by zero.
    const double secs = platform::duration_as_secs_f64(platform::saturating_since(clock_->now(), advertised_at_));
    const double rate = secs > 0.0 ? static_cast<double>(marked * kPartSize) / secs
                                   : std::numeric_limits<double>::infinity();
    grow_window();
    if (rate > kFastRate) {
      ++r.fast_rounds;
      r.slow_rounds = 0;
      if (r.fast_rounds > 3) r.window_max = kFastWindowMax;
    } else if (rate >= kSlowRate) {
      r.fast_rounds = 0;
      r.slow_rounds = 0;
    } else {
      slow_round();
    }
  }
  adv_retries_ = 0;
}

bool OutboundTransfer::handle_proof(ByteSpan proof) {
  // A proof is the resource hash followed by a 32-byte digest, so the length must match exactly
  // before the two comparisons read from it.
  if (proof.size() != kProofLen) return false;
  if (static_cast<std::uint8_t>(resource_.state) > static_cast<std::uint8_t>(ResourceState::Assembling)) return false;
  if (!std::equal(resource_.resource_hash.begin(), resource_.resource_hash.end(), proof.begin())) return false;
  // The digest was computed when the resource was built, so the check needs no stream. A mismatch
  // leaves the state alone, and a correct proof can still follow.
  if (!std::equal(resource_.expected_proof.begin(), resource_.expected_proof.end(), proof.begin() + 32)) return false;
  resource_.state = ResourceState::Complete;
  return true;
}

double OutboundTransfer::progress() const {
  const auto n = resource_.parts.size();
  if (n == 0) return 1.0;
  // Counts parts sent at least once, not parts confirmed, so 1.0 can be reached while the proof is
  // still awaited.
  return static_cast<double>(std::min<std::uint64_t>(sent_count_, n)) / static_cast<double>(n);
}

// --- segmented sending --------------------------------------------------------------------------

std::expected<LazyMultiSegmentOutbound, ResourceError> LazyMultiSegmentOutbound::with_options(
    ByteSpan data, bool compress, const std::optional<Bytes>& metadata, const std::optional<Bytes>& request_id,
    bool is_response) {
  if (data.size() > kMaxDataSize) return std::unexpected(ResourceError::TooLarge{});
  std::uint64_t prefix = 0;
  if (metadata) {
    if (metadata->size() > kMaxMetadataSize) return std::unexpected(ResourceError::MetadataTooLarge{});
    // Three bytes for the length field that with_options_inner writes in front of the metadata.
    prefix = metadata->size() + 3;
  }
  const std::uint64_t len = data.size();
  // The first segment shares its room with the metadata prefix, so it takes less data. This relies
  // on the prefix fitting in kMaxEfficientSize, or the subtraction would wrap.
  const std::uint64_t rest = len - std::min(kMaxEfficientSize - prefix, len);
  // If the limit were 1000, a prefix of 103 and 2500 data bytes would put 897 in the first segment
  // and leave 1603, which makes 1 + 1 + 1 = 3 segments. Empty data still gives one.
  const std::uint64_t segments = 1 + rest / kMaxEfficientSize + (rest % kMaxEfficientSize != 0 ? 1 : 0);
  if (segments > kMaxSegments) return std::unexpected(ResourceError::TooLarge{});
  if (auto ok = resource_control::preflight_outbound_with_sdu(len, metadata.has_value(),
                                                              metadata ? metadata->size() : 0, request_id,
                                                              is_response, true, kPartSize, kDefaultMtu);
      !ok) {
    return std::unexpected(ok.error());
  }
  LazyMultiSegmentOutbound out;
  // The salt is not stored, so the receiver cannot recompute this hash from the data. It serves as
  // a common mark for the segments, and sending the same data twice gives different marks.
  std::array<std::uint8_t, kRandomHashLen> salt{};
  crypto::fill_random(salt);
  out.whole_data_hash_ = crypto::sha256_concat({data, salt});
  // The data is copied because segments are cut in later calls, when the caller's buffer may be
  // gone.
  out.data_.assign(data.begin(), data.end());
  out.compress_ = compress;
  out.metadata_ = metadata;
  out.request_id_ = request_id;
  out.is_response_ = is_response;
  out.prefix_len_ = prefix;
  out.whole_len_ = len;
  out.total_segments_ = segments;
  return out;
}

std::expected<LazyMultiSegmentOutbound, ResourceError> LazyMultiSegmentOutbound::create(ByteSpan data,
                                                                                        bool compress) {
  return with_options(data, compress, std::nullopt, std::nullopt, false);
}

std::expected<std::optional<OutboundResource>, ResourceError> LazyMultiSegmentOutbound::next_segment(
    const Encryptor& encryptor) {
  // An empty optional means that all segments have been handed out; errors come back through the
  // expected instead.
  if (next_index_ > total_segments_) return std::optional<OutboundResource>();
  const bool first = next_index_ == 1;
  const std::uint64_t room = first ? kMaxEfficientSize - prefix_len_ : kMaxEfficientSize;
  const std::uint64_t take = std::min<std::uint64_t>(room, data_.size() - offset_);
  const ByteSpan slice(data_.data() + offset_, static_cast<std::size_t>(take));
  // The metadata goes into the first segment alone, which is why that segment had its room
  // reduced.
  auto r = OutboundResource::with_options_inner(slice, compress_, first ? metadata_ : std::nullopt, false, kPartSize,
                                                encryptor, 0);
  // The offset and index have not moved yet, so a failed call can be repeated for the same
  // segment.
  if (!r) return std::unexpected(r.error());
  r->flags.split = true;
  r->flags.is_response = is_response_;
  // A request id on a response names the request being answered, so the two flags exclude each
  // other.
  r->flags.is_request = request_id_.has_value() && !is_response_;
  r->segment_index = next_index_;
  r->total_segments = total_segments_;
  r->request_id = request_id_;
  // Replaces the size of this segment with the size of the whole resource including its metadata
  // prefix, the same in each segment.
  r->data_size = prefix_len_ + whole_len_;
  r->whole_data_hash = whole_data_hash_;
  offset_ += take;
  ++next_index_;
  // Nothing is left to cut after the last segment, so the copy of the data is released at once and
  // not with the object.
  if (next_index_ > total_segments_) {
    data_ = Bytes();
    offset_ = 0;
  }
  return std::optional<OutboundResource>(std::move(*r));
}

std::expected<std::vector<OutboundResource>, ResourceError> MultiSegmentOutbound::with_options(
    ByteSpan data, bool compress, const std::optional<Bytes>& metadata, const std::optional<Bytes>& request_id,
    bool is_response, const Encryptor& encryptor) {
  // Builds the segments through the lazy version, so both cut, flag and number them alike. The
  // difference is memory: here the finished segments are held together.
  auto lazy = LazyMultiSegmentOutbound::with_options(data, compress, metadata, request_id, is_response);
  if (!lazy) return std::unexpected(lazy.error());
  std::vector<OutboundResource> out;
  for (;;) {
    auto seg = lazy->next_segment(encryptor);
    // An error drops the segments built so far, so the caller gets a complete list or none.
    if (!seg) return std::unexpected(seg.error());
    if (!*seg) return out;
    out.push_back(std::move(**seg));
  }
}

std::expected<std::vector<OutboundResource>, ResourceError> MultiSegmentOutbound::with_encrypt(
    ByteSpan data, bool compress, const Encryptor& encryptor) {
  return with_options(data, compress, std::nullopt, std::nullopt, false, encryptor);
}

}  // namespace cvn::protocol
