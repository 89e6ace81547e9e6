// Control-frame size checks, the sender's preflight and the hash-map update codec.
#include "cvn/protocol/resource_control.hpp"

#include <algorithm>

#include "cvn/platform/msgpack.hpp"
#include "cvn/protocol/resource_adv.hpp"

namespace cvn::protocol {

namespace msgpack = platform::msgpack;

namespace resource_control {

namespace {
// The largest request this system sends, once encrypted and in a packet.
constexpr std::uint64_t kRequestFrameLen = 419;

// Rounds up without forming a + b - 1, which could overflow. b must not be zero. 1056 / 464 is 2
// with 128 left over, so the result is 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

ResourceError too_large_frame(wire::PacketContext ctx, std::uint64_t len, std::uint64_t mtu) {
  return ResourceError::ControlFrameTooLarge{ctx, len, mtu};
}
}  // namespace

// Plaintexts of 416 to 431 bytes all give 499, and 432 gives 515, so 431 is the longest control
// plaintext that fits an MTU of 500.
std::uint64_t frame_len(std::uint64_t plaintext_len) { return plaintext_len / 16 * 16 + 83; }

// Computes the frame size for a header length given by the caller, and for unencrypted frames too,
// where the plaintext counts as it is. Encrypted with a 19-byte header it matches frame_len, since
// 64 + 19 = 83. A size that would overflow 64 bits is reported as TooLarge before any addition; a
// frame exactly as long as the MTU passes.
std::expected<void, ResourceError> check_control_frame(wire::PacketContext context, std::uint64_t plaintext_len,
                                                       bool encrypted, std::uint64_t header_len, std::uint64_t mtu) {
  std::uint64_t body = plaintext_len;
  if (encrypted) {
    const std::uint64_t rounded = plaintext_len / 16 * 16;
    if (rounded > UINT64_MAX - 64) return std::unexpected(ResourceError::TooLarge{});
    body = rounded + 64;
  }
  if (body > UINT64_MAX - header_len) return std::unexpected(ResourceError::TooLarge{});
  const std::uint64_t needed = body + header_len;
  if (needed > mtu) return std::unexpected(too_large_frame(context, needed, mtu));
  return {};
}

std::expected<void, ResourceError> preflight_outbound(std::uint64_t data_len, bool has_metadata,
                                                      std::uint64_t metadata_len,
                                                      const std::optional<Bytes>& request_id, bool is_response,
                                                      bool encrypted, std::uint64_t mtu) {
  return preflight_outbound_with_sdu(data_len, has_metadata, metadata_len, request_id, is_response, encrypted,
                                     kPartSize, mtu);
}

// Works from lengths alone and returns the first rule broken. It builds sample frames with
// zero-filled hashes and the largest counters, so the real frames of the resource should be no
// longer than the ones measured here.
std::expected<void, ResourceError> preflight_outbound_with_sdu(std::uint64_t data_len, bool has_metadata,
                                                               std::uint64_t metadata_len,
                                                               const std::optional<Bytes>& request_id,
                                                               bool is_response, bool encrypted, std::uint64_t sdu,
                                                               std::uint64_t mtu) {
  // sdu is the divisor for the part count below, so zero must be refused first.
  if (sdu == 0) return std::unexpected(ResourceError::InvalidAdvertisement{});
  if (data_len > kMaxDataSize) return std::unexpected(ResourceError::TooLarge{});
  std::uint64_t prefix = 0;
  if (has_metadata) {
    // The limit plus the 3-byte length prefix is exactly kMaxEfficientSize (0xFFFFC + 3 =
    // 0xFFFFF). The subtraction for the first segment therefore cannot wrap; metadata of maximum
    // size leaves no room for data there.
    if (metadata_len > kMaxMetadataSize) return std::unexpected(ResourceError::MetadataTooLarge{});
    prefix = metadata_len + 3;
  }
  // The first segment shares its space with the metadata prefix, and later ones hold data only.
  // For 2,000,000 bytes without metadata, 1,048,575 go first and the remaining 951,425 need one
  // more segment, so two in total.
  const std::uint64_t first = std::min(kMaxEfficientSize - prefix, data_len);
  const std::uint64_t segments = 1 + ceil_div(data_len - first, kMaxEfficientSize);
  // This can fail even within kMaxDataSize: 128 full segments hold 134,217,600 bytes, slightly
  // less than that limit, and metadata lowers the figure further.
  if (segments > kMaxSegments) return std::unexpected(ResourceError::TooLarge{});

  // A request id that alone exceeds the MTU is refused before it is copied into the sample record
  // and encoded.
  if (request_id && frame_len(request_id->size()) > mtu) {
    return std::unexpected(too_large_frame(wire::PacketContext::ResourceAdv, frame_len(request_id->size()), mtu));
  }

  // The largest advertisement this resource could need.
  std::uint64_t transfer = std::min(data_len + prefix, kMaxEfficientSize) + kRandomHashLen;
  // 1,000 bytes of data become 1,004 with the random hash, then 992 + 64 = 1,056 once encrypted,
  // which makes 3 parts of up to 464 bytes.
  if (encrypted) transfer = transfer / 16 * 16 + 64;
  const std::uint64_t parts = ceil_div(transfer, sdu);
  ResourceAdvertisement adv;
  adv.transfer_size = transfer;
  adv.data_size = data_len + prefix;
  adv.part_count = parts;
  adv.random_hash = Bytes(kRandomHashLen, 0);
  // The last segment has the highest index, and MessagePack integers may take more bytes as they
  // grow, so this stands for the longest case.
  adv.segment_index = segments;
  adv.total_segments = segments;
  adv.request_id = request_id;
  adv.flags.encrypted = encrypted;
  adv.flags.split = segments > 1;
  adv.flags.is_request = request_id.has_value() && !is_response;
  adv.flags.is_response = is_response;
  adv.flags.has_metadata = has_metadata;
  adv.hashmap = Bytes(static_cast<std::size_t>(std::min(parts, kHashmapMaxLen)) * kMapHashLen, 0);
  const auto adv_len = adv.encoded_len();
  if (!adv_len) return std::unexpected(ResourceError::TooLarge{});
  if (frame_len(*adv_len) > mtu) {
    return std::unexpected(too_large_frame(wire::PacketContext::ResourceAdv, frame_len(*adv_len), mtu));
  }

  // Measures a full update of 74 hashes with the highest segment number: 74 parts give segment 0
  // and 75 give segment 1. parts is at least 1, because transfer includes the random hash, so
  // parts - 1 cannot wrap.
  const Bytes hmu = encode_hashmap_update(ResourceHash{}, (parts - 1) / kHashmapMaxLen,
                                          Bytes(kHashmapMaxLen * kMapHashLen, 0));
  if (frame_len(hmu.size()) > mtu) {
    return std::unexpected(too_large_frame(wire::PacketContext::ResourceHmu, frame_len(hmu.size()), mtu));
  }

  // No request is built for measuring; its fixed frame length is compared instead, so an MTU of
  // 418 fails and 419 passes.
  if (mtu < kRequestFrameLen) {
    return std::unexpected(too_large_frame(wire::PacketContext::ResourceReq, kRequestFrameLen, mtu));
  }
  return {};
}

Bytes encode_hashmap_update(const ResourceHash& resource_hash, std::uint64_t segment, ByteSpan map_hashes) {
  // The writer starts with the raw hash in its buffer, and the array is appended behind it. The
  // hash has no MessagePack header, which is why parse_hashmap_update cuts off 32 bytes before
  // decoding.
  msgpack::Writer w(Bytes(resource_hash.begin(), resource_hash.end()));
  w.array_header(2).uint64(segment).bin(map_hashes);
  return w.take();
}

}  // namespace resource_control

// Reverses encode_hashmap_update. The length check must come first, since both the subspan and the
// later hash copy rely on 32 bytes being there; a frame of just the hash fails at decoding.
std::expected<HashmapUpdate, ResourceError> parse_hashmap_update(ByteSpan frame) {
  if (frame.size() < 32) return std::unexpected(ResourceError::Corrupt{});
  const ByteSpan rest = frame.subspan(32);
  auto value = msgpack::decode(rest, msgpack::Limits{rest.size(), 1024});
  if (!value) return std::unexpected(ResourceError::Corrupt{});
  const auto* array = value->as_array();
  if (array == nullptr || array->size() != 2) return std::unexpected(ResourceError::Corrupt{});
  auto segment = (*array)[0].as_u64();
  if (!segment) return std::unexpected(ResourceError::Corrupt{});
  std::optional<ByteSpan> hashes = (*array)[1].as_bin();
  if (!hashes) {
    if (auto s = (*array)[1].as_str()) hashes = ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  }
  if (!hashes) return std::unexpected(ResourceError::Corrupt{});
  HashmapUpdate out;
  std::copy_n(frame.begin(), 32, out.resource_hash.begin());
  out.segment = *segment;
  // hashes is only a view of decoded data, so the bytes are copied into the result before the
  // function returns.
  out.map_hashes.assign(hashes->begin(), hashes->end());
  return out;
}

}  // namespace cvn::protocol
