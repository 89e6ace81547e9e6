// The receiving side of a resource transfer.
#include "cvn/protocol/resource_inbound.hpp"

#include <algorithm>
#include <limits>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/compression.hpp"

namespace cvn::protocol {

using platform::Duration;
using platform::Instant;
namespace log = platform::log;

namespace {

// A transfer of this size or more cannot come from one resource of at most 1,048,575 bytes.
constexpr std::uint64_t kMaxTransferSize = 1'048'644;
// Parts smaller than this never occur, so more parts than the transfer size allows are refused.
constexpr std::uint64_t kMinPartBytes = 32;
// Added on top of the rounded-up quotient of transfer size and smallest part, so a short transfer
// of 100 bytes may still announce 4 + 16 = 20 parts.
constexpr std::uint64_t kPartCountSlack = 16;
constexpr std::uint64_t kMaxRetries = 16;
constexpr MapHash kUnknownHash{};

double secs(Duration d) { return platform::duration_as_secs_f64(d); }

}  // namespace

// --- InboundResource ----------------------------------------------------------------------------

bool InboundResource::map_hash_known(std::uint64_t index) const {
  // The list can be shorter than the part count while later hash segments are pending, so an index
  // past its end counts as unknown instead of being read.
  return index < map_hashes.size() && map_hashes[index] != kUnknownHash;
}

bool InboundResource::receive_part(ByteSpan part) {
  return receive_part_in(part, get_map_hash(part, random_hash), nullptr);
}

std::optional<std::uint64_t> InboundResource::slot_for(const MapHash& map_hash) const {
  // The scan covers the window from the first missing part and is clamped to the part count. With
  // height 10, window 4 and 12 parts it looks at slots 10 and 11.
  const std::uint64_t end = std::min(part_count, height + window);
  for (std::uint64_t i = height; i < end; ++i) {
    // Filled slots are passed over, so a repeated part finds no slot unless another empty slot in
    // the window expects the same hash.
    if (!has_part(i) && map_hash_known(i) && map_hashes[i] == map_hash) return i;
  }
  return std::nullopt;
}

bool InboundResource::receive_part_in(ByteSpan part, const MapHash& mh, const log::Span* span) {
  if (log::enabled(log::Level::Trace)) {
    auto trace = [span](std::string_view message, std::initializer_list<log::Field> fields) {
      if (span != nullptr) {
        span->trace(message, fields);
      } else {
        log::trace(message, fields);
      }
    };
    trace("resource part map hash",
               {log::Field::hex("result", mh), {"data_len", part.size()},
                log::Field::hex("data_first16", part.first(std::min<std::size_t>(16, part.size()))),
                log::Field::hex("random_hash", random_hash), {"random_len", random_hash.size()}});
    if (!map_hashes.empty()) {
      trace("resource part expected hash",
                 {log::Field::hex("hash_0", map_hashes[0]), {"num_hashes", map_hashes.size()}});
    }
  }
  const auto slot = slot_for(mh);
  // A duplicate, a part outside the window and a part whose hash is not known yet all end here,
  // with nothing stored or counted.
  if (!slot) return false;
  const auto index = static_cast<std::size_t>(*slot);
  if (index >= parts.size()) {
    // Slots grow with the parts that came, doubling, never past the advertised count.
    if (index >= parts.capacity()) {
      // With capacity 4 and index 4 this asks for max(5, 8) = 8 slots. The cap by part_count on
      // the next line cannot cut below index + 1, because slot_for returns indexes under
      // part_count.
      const std::size_t wanted = std::max<std::size_t>(index + 1, parts.capacity() * 2);
      parts.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(part_count, wanted)));
    }
    parts.resize(index + 1);
  }
  parts[index] = Bytes(part.begin(), part.end());
  // received_ counts filled slots, while height counts the unbroken run from slot 0. With parts 0
  // and 2 stored they are 2 and 1; when part 1 arrives, height jumps to 3 and the window starts
  // there.
  ++received_;
  while (height < part_count && has_part(height)) ++height;
  return true;
}

double InboundResource::progress() const {
  // Without parts there is nothing to wait for, and the division below would have a zero divisor.
  if (part_count == 0) return 1.0;
  return static_cast<double>(received_) / static_cast<double>(part_count);
}

std::expected<Bytes, ResourceError> InboundResource::assemble_stream(const Decryptor& decryptor) {
  // height reaches part_count when no slot is empty, which is what allows the loops below to
  // dereference the optionals unchecked.
  if (height < part_count) return std::unexpected(ResourceError::Incomplete{});
  // Leaving Transferring stops the state machine: from here request_next, receive_part,
  // hashmap_update and check_timeout in InboundTransfer answer None.
  state = ResourceState::Assembling;
  std::size_t total = 0;
  for (const auto& p : parts) total += p->size();
  Bytes joined;
  joined.reserve(total);
  for (const auto& p : parts) joined.insert(joined.end(), p->begin(), p->end());
  if (decryptor) {
    // The sender encrypts the whole payload before cutting it into parts, so decryption has to
    // wait for the joined bytes and cannot run part by part.
    auto plain = decryptor(joined);
    if (!plain) return std::unexpected(plain.error());
    joined = std::move(*plain);
  }
  // The sender puts its random hash in front of the body, so a shorter plaintext cannot be valid.
  // The prefix is dropped, and the resource hash below decides whether the content is right.
  if (joined.size() < kRandomHashLen) {
    state = ResourceState::Corrupt;
    return std::unexpected(ResourceError::Corrupt{});
  }
  Bytes stream(joined.begin() + kRandomHashLen, joined.end());
  // Frees the joined buffer before decompression, so it is not held in memory next to the
  // compressed and the decompressed stream.
  joined = Bytes();
  if (flags.compressed) {
    auto plain = compression::bz2_decompress(stream, kMaxDecompressedSize);
    if (!plain) return std::unexpected(ResourceError::DecompressionFailed{});
    stream = std::move(*plain);
  }
  // The sender hashes the stream before compressing it and with the metadata prefix included, so
  // this check must follow decompression and come before the prefix is cut off.
  if (compute_resource_hash(stream, random_hash) != resource_hash) {
    state = ResourceState::Corrupt;
    return std::unexpected(ResourceError::HashMismatch{});
  }
  if (flags.has_metadata) {
    if (stream.size() < 3) {
      state = ResourceState::Corrupt;
      return std::unexpected(ResourceError::InvalidMetadata{0, 0});
    }
    // The length is three bytes, high byte first: 00 01 02 means 258. A stream of 300 bytes has
    // 297 available, so that metadata fits and the data starts at offset 261.
    const std::uint64_t declared = (std::uint64_t{stream[0]} << 16) | (std::uint64_t{stream[1]} << 8) | stream[2];
    const std::uint64_t available = stream.size() - 3;
    if (available < declared) {
      state = ResourceState::Corrupt;
      return std::unexpected(ResourceError::InvalidMetadata{declared, available});
    }
    metadata = Bytes(stream.begin() + 3, stream.begin() + 3 + static_cast<std::ptrdiff_t>(declared));
  }
  state = ResourceState::Complete;
  // The prefix stays in the returned stream because complete computes the proof over it; both
  // callers cut it off themselves.
  return stream;
}

std::expected<Bytes, ResourceError> InboundResource::assemble(const Decryptor& decryptor) {
  auto stream = assemble_stream(decryptor);
  if (!stream) return stream;
  if (!flags.has_metadata) return stream;
  // assemble_stream has set metadata whenever it succeeds with has_metadata, so the dereference
  // holds. The 3 is the length field in front of the metadata.
  const std::size_t skip = 3 + metadata->size();
  return Bytes(stream->begin() + static_cast<std::ptrdiff_t>(skip), stream->end());
}

// --- InboundTransfer ----------------------------------------------------------------------------

InboundTransfer::InboundTransfer(InboundResource resource, Duration rtt, const platform::Clock& clock)
    : clock_(&clock), resource_(std::move(resource)), started_(clock.now()), rtt_(rtt), last_activity_(started_) {
  // hashmap_height_ is the number of known hashes, not the length of the list, so all-zero entries
  // in the advertisement are left out.
  for (const auto& h : resource_.map_hashes) {
    if (h != kUnknownHash) ++hashmap_height_;
  }
}

// The clock is kept by pointer and must outlive the transfer. The hashes and the random hash are
// copied, so those buffers may go once this returns.
std::expected<InboundTransfer, ResourceError> InboundTransfer::from_advertisement(
    std::uint64_t part_count, std::uint64_t transfer_size, std::uint64_t data_size, ByteSpan random_hash,
    const ResourceHash& resource_hash, ResourceFlags flags, const std::vector<MapHash>& map_hashes, Duration rtt,
    const platform::Clock& clock) {
  if (part_count == 0) return std::unexpected(ResourceError::InvalidAdvertisement{});
  // Rounds up by testing the remainder, since adding 31 first could wrap for a huge announced
  // size. A transfer of 1000 bytes gives 31 + 1 + 16 = 48 parts at most.
  const std::uint64_t max_parts =
      transfer_size / kMinPartBytes + (transfer_size % kMinPartBytes != 0 ? 1 : 0) + kPartCountSlack;
  if (transfer_size >= kMaxTransferSize || part_count > max_parts) {
    return std::unexpected(ResourceError::TooLarge{});
  }
  InboundResource r;
  // Map hashes beyond the part count name no part; they are not kept.
  const std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(map_hashes.size(), part_count));
  r.map_hashes.assign(map_hashes.begin(), map_hashes.begin() + static_cast<std::ptrdiff_t>(known));
  r.part_count = part_count;
  r.resource_hash = resource_hash;
  r.transfer_size = transfer_size;
  r.data_size = data_size;
  r.random_hash.assign(random_hash.begin(), random_hash.end());
  r.flags = flags;
  return InboundTransfer(std::move(r), rtt, clock);
}

std::expected<InboundTransfer, ResourceError> InboundTransfer::from_advertisement(const ResourceAdvertisement& adv,
                                                                                  Duration rtt,
                                                                                  const platform::Clock& clock) {
  if (adv.part_count == 0) return std::unexpected(ResourceError::InvalidAdvertisement{});
  // Only as many map hashes as there are parts are read out of the advertisement.
  std::vector<MapHash> hashes;
  // The division drops trailing bytes that do not form a whole hash. Ten hashes announced for two
  // parts give two.
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(adv.hashmap.size() / kMapHashLen, adv.part_count));
  hashes.reserve(take);
  for (std::size_t k = 0; k < take; ++k) {
    MapHash h;
    std::copy_n(adv.hashmap.begin() + static_cast<std::ptrdiff_t>(k * kMapHashLen), kMapHashLen, h.begin());
    hashes.push_back(h);
  }
  return from_advertisement(adv.part_count, adv.transfer_size, adv.data_size, adv.random_hash, adv.resource_hash,
                            adv.flags, hashes, rtt, clock);
}

TransferAction InboundTransfer::request_next() {
  auto& r = resource_;
  // While a hash map update is awaited no new request goes out; hashmap_update or a retry in
  // check_timeout clears the flag first.
  if (r.state != ResourceState::Transferring || r.received_ == r.part_count || waiting_for_hmu_) {
    return TransferAction::None{};
  }
  // The count is rebuilt from zero because parts still missing from the previous round are named
  // again in this request.
  outstanding_ = 0;
  bool exhausted = false;
  Bytes hashes;
  const std::uint64_t end = std::min(r.part_count, r.height + r.window);
  for (std::uint64_t i = r.height; i < end; ++i) {
    if (r.has_part(i)) continue;
    // A part without a known hash cannot be named, so the scan stops here and the frame asks for
    // more hashes as well as for the parts gathered so far.
    if (!r.map_hash_known(i)) {
      exhausted = true;
      break;
    }
    hashes.insert(hashes.end(), r.map_hashes[i].begin(), r.map_hashes[i].end());
    if (++outstanding_ >= r.window) break;
  }
  Bytes frame;
  // Layout: flag byte, the last known map hash if more hashes are wanted, the 32-byte resource
  // hash, then the hashes of the wanted parts. OutboundTransfer::handle_request reads the same
  // order.
  frame.reserve(1 + kMapHashLen + 32 + hashes.size());
  frame.push_back(exhausted ? 0xFF : 0x00);
  // The last known hash shows the sender where this side's list ends, and so which segment to send
  // next. Setting the flag keeps a second request from going out before the answer or a timeout.
  if (exhausted && hashmap_height_ > 0) {
    const auto& last = r.map_hashes[static_cast<std::size_t>(hashmap_height_ - 1)];
    frame.insert(frame.end(), last.begin(), last.end());
    waiting_for_hmu_ = true;
  }
  frame.insert(frame.end(), r.resource_hash.begin(), r.resource_hash.end());
  frame.insert(frame.end(), hashes.begin(), hashes.end());

  const Instant now = clock_->now();
  // These resets open a new round: the next accepted part gives a fresh round-trip time, and the
  // rate counts bytes from this point on.
  request_sent_ = now;
  last_activity_ = now;
  first_part_at_.reset();
  bytes_at_request_ = bytes_received_;
  return TransferAction::SendRequest{std::move(frame)};
}

// Takes the best source at hand: the measured rate, then the last positive estimate, then a guess
// from the round-trip time. The guess is remembered too, so later calls reuse it until a rate is
// measured.
double InboundTransfer::estimate_bitrate() {
  double b;
  if (measured_rate_ > 0.0) {
    b = 8.0 * measured_rate_;
  } else if (last_positive_bitrate_) {
    b = *last_positive_bitrate_;
  } else {
    // A round trip of 0.5 s gives 9600 bits per second. The floor of one millisecond keeps a zero
    // round trip from dividing by zero.
    b = 4800.0 / std::max(secs(rtt_), 0.001);
  }
  bitrate_ = b;
  if (b > 0.0) last_positive_bitrate_ = b;
  return b;
}

TransferAction InboundTransfer::receive_part(ByteSpan part) {
  return receive_part(part, get_map_hash(part, resource_.random_hash));
}

TransferAction InboundTransfer::receive_part(ByteSpan part, const MapHash& map_hash) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Trace)) {
    span.emplace(log::Level::Trace, "resource.receive_part",
                 std::initializer_list<log::Field>{log::Field::hex("resource_hash", resource_.resource_hash),
                                                   {"part_len", part.size()}});
  }
  auto& r = resource_;
  if (r.state != ResourceState::Transferring) return TransferAction::None{};
  // Refused parts return before last_activity_ and the retries are touched, so duplicates or
  // strays cannot hold off the timeout.
  if (!r.receive_part_in(part, map_hash, span ? &*span : nullptr)) return TransferAction::None{};

  const Instant now = clock_->now();
  last_activity_ = now;
  retries_left_ = kMaxRetries;
  // Time from the request to its first part is taken as the round trip, later parts of the round
  // being delayed by those before them. With a real sample the timeout factor drops from 4.0 to
  // 2.0.
  if (!first_part_at_) {
    first_part_at_ = now;
    if (request_sent_) {
      rtt_ = platform::saturating_since(now, *request_sent_);
      timeout_factor_ = 2.0;
    }
  }
  bytes_received_ = part.size() > UINT64_MAX - bytes_received_ ? UINT64_MAX : bytes_received_ + part.size();
  // The state stays Transferring until the owner calls complete; request_next and check_timeout
  // see the full count and do nothing in between.
  if (r.received_ == r.part_count) return TransferAction::Complete{};

  if (outstanding_ > 0) {
    // A round ends when its last requested part arrives. After a request for four parts, the first
    // three return None and the fourth goes on to measure the rate and ask again.
    --outstanding_;
    if (outstanding_ > 0) return TransferAction::None{};
  }

  if (request_sent_) {
    const double elapsed = secs(platform::saturating_since(now, *request_sent_));
    if (elapsed > 0.0) {
      // Bytes of this round over the time since its request: 1600 bytes in 0.5 s give 3200 bytes
      // per second, which estimate_bitrate turns into 25,600 bits.
      measured_rate_ = static_cast<double>(bytes_received_ - bytes_at_request_) / elapsed;
      estimate_bitrate();
      bytes_at_request_ = bytes_received_;
    }
  }

  // The speed class comes from the average since the transfer began, counting parts at full
  // kPartSize. When no time has passed, infinity puts the round in the fast class.
  const double since_start = secs(platform::saturating_since(now, started_));
  const double overall = since_start > 0.0
                             ? static_cast<double>(r.received_ * kPartSize) / since_start
                             : std::numeric_limits<double>::infinity();
  // The window grows by one per finished round and drags its minimum along once the gap exceeds 3.
  // From 4 and 2 it goes to 5 and 2, then to 6 and 3.
  if (r.window < r.window_max) {
    ++r.window;
    if (r.window - r.window_min > 3) ++r.window_min;
  }
  if (overall > kFastRate) {
    ++r.fast_rounds;
    r.slow_rounds = 0;
    // Takes four fast rounds with no other kind between them, since both other branches reset the
    // counter.
    if (r.fast_rounds > 3) r.window_max = kFastWindowMax;
  } else if (overall >= kSlowRate) {
    r.fast_rounds = 0;
    r.slow_rounds = 0;
  } else {
    ++r.slow_rounds;
    r.fast_rounds = 0;
    if (r.slow_rounds >= 2) {
      // A second slow round in a row lowers the ceiling. The window has already grown above, so it
      // is clipped afterwards.
      r.window_max = kSlowWindowMax;
      if (r.window > kSlowWindowMax) r.window = kSlowWindowMax;
    }
  }
  return request_next();
}

TransferAction InboundTransfer::hashmap_update(std::uint64_t segment, ByteSpan map_hashes) {
  auto& r = resource_;
  if (r.state != ResourceState::Transferring || !waiting_for_hmu_) return TransferAction::None{};
  // Tested before multiplying, since a wrapped product could pass for a valid low start. The zero
  // is not used as a position, because the overflow flag alone fails the check below.
  const bool overflow = segment > UINT64_MAX / kHashmapMaxLen;
  const std::uint64_t from = overflow ? 0 : segment * kHashmapMaxLen;
  // An update must hold whole hashes, start inside the part list and leave no gap. With only the
  // first kHashmapMaxLen hashes known, segment 1 joins on, but segment 2 would skip a stretch and
  // cancels the transfer.
  if (map_hashes.size() < kMapHashLen || map_hashes.size() % kMapHashLen != 0 || overflow || from >= r.part_count ||
      hashmap_height_ < from) {
    r.state = ResourceState::Failed;
    return TransferAction::SendCancel{CancelType::Rcl, r.resource_hash};
  }
  const std::uint64_t count = map_hashes.size() / kMapHashLen;
  // An update with nothing new is dropped while the wait goes on, so a repeat of an old segment
  // neither ends the wait nor restores the retries.
  if (hashmap_height_ >= from + count) return TransferAction::None{};

  last_activity_ = clock_->now();
  retries_left_ = kMaxRetries;
  // Hashes beyond part_count are cut off, so the list does not outgrow the parts it describes.
  for (std::uint64_t k = 0; k < count && from + k < r.part_count; ++k) {
    const auto idx = static_cast<std::size_t>(from + k);
    if (r.map_hashes.size() <= idx) r.map_hashes.resize(idx + 1, kUnknownHash);
    MapHash h;
    std::copy_n(map_hashes.begin() + static_cast<std::ptrdiff_t>(k * kMapHashLen), kMapHashLen, h.begin());
    // The count follows both ways: a peer that zeroes a hash it sent must not leave the count
    // above the known entries, where the next exhausted request would read past the list.
    if (r.map_hashes[idx] == kUnknownHash && h != kUnknownHash) ++hashmap_height_;
    if (r.map_hashes[idx] != kUnknownHash && h == kUnknownHash) --hashmap_height_;
    r.map_hashes[idx] = h;
  }
  // Must be cleared before the call below, which returns None while the flag is set.
  waiting_for_hmu_ = false;
  return request_next();
}

TransferAction InboundTransfer::check_timeout() {
  auto& r = resource_;
  if (r.state != ResourceState::Transferring || r.received_ == r.part_count) return TransferAction::None{};
  const double big_b = std::max(estimate_bitrate(), 1.0);
  // Patience grows by half a second per retry used: after three retries the silence may last 1.5 s
  // longer.
  const double grace = static_cast<double>(kMaxRetries - retries_left_) * 0.5;
  const double part = static_cast<double>(r.part_size);
  double wait;
  if (measured_rate_ > 0.0) {
    // The time to carry the outstanding parts, stretched by the factor. Four parts of 400 bytes at
    // 12,800 bits per second take 1 s, doubled to 2 s, and with the fixed quarter second 2.25 s.
    wait = static_cast<double>(outstanding_) * part * 8.0 / big_b * timeout_factor_;
    if (waiting_for_hmu_ || outstanding_ == 0) wait += 3.5 * 8.0 * part / big_b;
    wait += 0.25;
  } else {
    wait = 3.0 * part / big_b * timeout_factor_ + 0.25;
  }
  if (secs(platform::saturating_since(clock_->now(), last_activity_)) <= grace + wait) return TransferAction::None{};
  if (retries_left_ > 0) {
    // A timeout is read as sending too much at once. Window 4 with maximum 10 becomes 3 and 9, and
    // as 9 is at least 3 + 4, the maximum drops once more to 8.
    if (r.window > r.window_min) --r.window;
    if (r.window_max > r.window_min) {
      --r.window_max;
      if (r.window_max >= r.window + 4) --r.window_max;
    }
    --retries_left_;
    // The awaited update may have been lost. Without this reset request_next would return None and
    // the retry would send nothing.
    waiting_for_hmu_ = false;
    return request_next();
  }
  r.state = ResourceState::Failed;
  return TransferAction::Failed{"resource transfer timed out"};
}

std::expected<CompletedResource, ResourceError> InboundTransfer::complete(const Decryptor& decryptor) {
  auto stream = resource_.assemble_stream(decryptor);
  if (!stream) return std::unexpected(stream.error());
  const auto& h = resource_.resource_hash;
  // The proof covers the stream with its metadata prefix, as the sender computed it, and must be
  // taken before the stream is moved into the result below.
  const auto digest = compute_expected_proof(*stream, h);
  CompletedResource out;
  out.proof.reserve(kProofLen);
  out.proof.insert(out.proof.end(), h.begin(), h.end());
  out.proof.insert(out.proof.end(), digest.begin(), digest.end());
  if (resource_.flags.has_metadata) {
    const std::size_t skip = 3 + resource_.metadata->size();
    out.data.assign(stream->begin() + static_cast<std::ptrdiff_t>(skip), stream->end());
  } else {
    out.data = std::move(*stream);
  }
  return out;
}

// --- MultiSegmentInbound ------------------------------------------------------------------------

std::expected<MultiSegmentInbound, ResourceError> MultiSegmentInbound::create(std::uint64_t total_segments,
                                                                              const ResourceHash& whole_data_hash) {
  if (total_segments > kMaxSegments) return std::unexpected(ResourceError::TooLarge{});
  MultiSegmentInbound m;
  m.total_segments_ = total_segments;
  m.whole_data_hash_ = whole_data_hash;
  m.segments_.resize(static_cast<std::size_t>(total_segments));
  m.segment_resources.resize(static_cast<std::size_t>(total_segments));
  return m;
}

std::expected<void, ResourceError> MultiSegmentInbound::check_segment_index(std::uint64_t index) const {
  // Indexes count from 1. Zero has to be refused first, because index - 1 would wrap around.
  if (index == 0 || index > total_segments_) return std::unexpected(ResourceError::InvalidAdvertisement{});
  if (segments_[static_cast<std::size_t>(index - 1)]) return std::unexpected(ResourceError::DuplicateSegment{});
  return {};
}

std::expected<void, ResourceError> MultiSegmentInbound::set_segment_data(std::uint64_t index, Bytes data) {
  if (auto ok = check_segment_index(index); !ok) return ok;
  // Read before the move below, after which the size of data can no longer be relied on.
  const std::uint64_t len = data.size();
  segments_[static_cast<std::size_t>(index - 1)] = std::move(data);
  total_bytes_ = len > UINT64_MAX - total_bytes_ ? UINT64_MAX : total_bytes_ + len;
  return {};
}

void MultiSegmentInbound::set_metadata(Bytes metadata) {
  if (!metadata_) metadata_ = std::move(metadata);
}

bool MultiSegmentInbound::is_complete() const {
  return std::all_of(segments_.begin(), segments_.end(), [](const auto& s) { return s.has_value(); });
}

std::uint64_t MultiSegmentInbound::assembled_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(segments_.begin(), segments_.end(), [](const auto& s) { return s.has_value(); }));
}

std::expected<Bytes, ResourceError> MultiSegmentInbound::reassemble() const {
  if (!is_complete()) return std::unexpected(ResourceError::Incomplete{});
  Bytes out;
  out.reserve(static_cast<std::size_t>(total_bytes_));
  // Segments are joined by number, whatever order they arrived in; the completeness check above
  // guarantees a value in each slot.
  for (const auto& s : segments_) out.insert(out.end(), s->begin(), s->end());
  return out;
}

}  // namespace cvn::protocol
