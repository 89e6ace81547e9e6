// Advertisement encoding and tolerant decoding, and the digests of resources.
#include "cvn/protocol/resource_adv.hpp"

#include <algorithm>
#include <cstring>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/msgpack.hpp"

namespace cvn::protocol {

namespace msgpack = platform::msgpack;

namespace {

// The MessagePack nesting bound of every control frame.
constexpr std::size_t kMaxDepth = 1024;

// The entry with a one-character str key `key`; the first such entry wins.
const msgpack::Value* find_key(const msgpack::Value::Map& map, char key) {
  for (const auto& [k, v] : map) {
    // Keys of another type or length are skipped, not rejected, so extra entries in the map do no
    // harm. The returned pointer refers into the map and is valid only as long as the map is.
    auto s = k.as_str();
    if (s && s->size() == 1 && (*s)[0] == key) return &v;
  }
  return nullptr;
}

// Takes bin or str, so byte fields written as MessagePack strings are accepted too. The result is
// a view, so unpack copies the bytes into the record while the decoded value is still alive.
std::optional<ByteSpan> bytes_of(const msgpack::Value& v) {
  if (auto b = v.as_bin()) return *b;
  if (auto s = v.as_str()) return ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  return std::nullopt;
}

std::string missing(char key) { return std::string("missing or invalid key: ") + key; }

// An absent key and a value that is not an unsigned integer give the same text.
std::expected<std::uint64_t, std::string> required_uint(const msgpack::Value::Map& map, char key) {
  const auto* v = find_key(map, key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto u = v->as_u64();
  if (!u) return std::unexpected(missing(key));
  return *u;
}

// min_len is a lower bound only; longer values pass and the caller decides how much to use. A
// 20-byte h yields "h: expected 32 bytes, got 20".
std::expected<ByteSpan, std::string> required_bytes(const msgpack::Value::Map& map, char key, std::size_t min_len) {
  const auto* v = find_key(map, key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto b = bytes_of(*v);
  if (!b) return std::unexpected(missing(key));
  if (b->size() < min_len) {
    return std::unexpected(std::string(1, key) + ": expected " + std::to_string(min_len) + " bytes, got " +
                           std::to_string(b->size()));
  }
  return *b;
}

}  // namespace

Bytes ResourceAdvertisement::pack() const {
  msgpack::Writer w;
  // The count must equal the number of key/value pairs written below, or a decoder would misread
  // the map.
  w.map_header(11);
  w.str("t").uint64(transfer_size);
  w.str("d").uint64(data_size);
  w.str("n").uint64(part_count);
  w.str("h").bin(resource_hash);
  w.str("r").bin(random_hash);
  w.str("o").bin(original_hash);
  w.str("i").uint64(segment_index);
  w.str("l").uint64(total_segments);
  // The key is written even without a request id, which keeps the entry count at 11. On decoding,
  // nil yields no bytes and request_id stays unset.
  w.str("q");
  if (request_id) {
    w.bin(*request_id);
  } else {
    w.nil();
  }
  w.str("f").uint64(flags.to_byte());
  w.str("m").bin(hashmap);
  return w.take();
}

// Measures by really encoding the record, so the length cannot drift from what pack produces. The
// two hashes are fixed 32-byte arrays and need no size check.
std::optional<std::size_t> ResourceAdvertisement::encoded_len() const {
  // Byte strings longer than a bin32 can hold cannot be encoded.
  constexpr std::size_t kBinMax = 0xFFFFFFFFu;
  if (random_hash.size() > kBinMax || hashmap.size() > kBinMax || (request_id && request_id->size() > kBinMax)) {
    return std::nullopt;
  }
  return pack().size();
}

std::expected<ResourceAdvertisement, std::string> ResourceAdvertisement::unpack(ByteSpan bytes) {
  // The frame size grows in 16-byte steps, so the plaintext is rounded down first. 431 bytes round
  // to 416 and need 499 packet bytes, which fits 500; 432 bytes need 515 and are refused. This
  // runs before decoding, so an oversized input is never parsed.
  const std::uint64_t rounded = bytes.size() / 16 * 16;
  if (rounded >= kHashmapBudget + 1) {
    return std::unexpected(
        ResourceError(ResourceError::ControlFrameTooLarge{wire::PacketContext::ResourceAdv, rounded + 83, kDefaultMtu})
            .message());
  }
  auto decoded = msgpack::decode_prefix(bytes, msgpack::Limits{bytes.size(), kMaxDepth});
  if (!decoded) return std::unexpected("msgpack decode: " + decoded.error().message());
  const auto* map = decoded->value.as_map();
  if (map == nullptr) return std::unexpected(std::string("expected msgpack map"));

  ResourceAdvertisement adv;
  // These eight fields are mandatory, and the first one that fails in this order decides the error
  // text. The record is filled in only after they have all passed.
  auto t = required_uint(*map, 't');
  if (!t) return std::unexpected(t.error());
  auto d = required_uint(*map, 'd');
  if (!d) return std::unexpected(d.error());
  auto n = required_uint(*map, 'n');
  if (!n) return std::unexpected(n.error());
  auto h = required_bytes(*map, 'h', 32);
  if (!h) return std::unexpected(h.error());
  auto r = required_bytes(*map, 'r', kRandomHashLen);
  if (!r) return std::unexpected(r.error());
  auto o = required_bytes(*map, 'o', 32);
  if (!o) return std::unexpected(o.error());
  auto i = required_uint(*map, 'i');
  if (!i) return std::unexpected(i.error());
  auto l = required_uint(*map, 'l');
  if (!l) return std::unexpected(l.error());

  adv.transfer_size = *t;
  adv.data_size = *d;
  adv.part_count = *n;
  // required_bytes has checked for at least 32 bytes, so the fixed-length copy stays in range; of
  // a longer value only the first 32 are used. The random hash, in contrast, is kept at its full
  // received length.
  std::copy_n(h->begin(), 32, adv.resource_hash.begin());
  adv.random_hash.assign(r->begin(), r->end());
  std::copy_n(o->begin(), 32, adv.original_hash.begin());
  adv.segment_index = *i;
  adv.total_segments = *l;

  // From here on fields are optional: a missing key or a value of the wrong type leaves the
  // default, meaning no request id, all flags false and an empty hashmap.
  if (const auto* q = find_key(*map, 'q')) {
    if (auto b = bytes_of(*q)) adv.request_id = Bytes(b->begin(), b->end());
  }
  if (const auto* f = find_key(*map, 'f')) {
    // The mask keeps the six defined bits, so 0x123 becomes 0x23: encrypted, compressed and with
    // metadata.
    if (auto u = f->as_u64()) adv.flags = ResourceFlags::from_byte(static_cast<std::uint8_t>(*u & 0x3F));
  }
  if (const auto* m = find_key(*map, 'm')) {
    if (auto b = bytes_of(*m)) adv.hashmap.assign(b->begin(), b->end());
  }
  adv.metadata_size = 0;
  return adv;
}

ResourceAdvertisement ResourceAdvertisement::with_metadata_size(std::uint64_t transfer_size, std::uint64_t data_size,
                                                                std::uint64_t part_count,
                                                                const ResourceHash& resource_hash,
                                                                ByteSpan random_hash, ResourceFlags flags,
                                                                const std::vector<MapHash>& map_hashes,
                                                                std::uint64_t budget, std::uint64_t metadata_size) {
  ResourceAdvertisement adv;
  adv.transfer_size = transfer_size;
  adv.data_size = data_size;
  adv.part_count = part_count;
  adv.resource_hash = resource_hash;
  adv.random_hash.assign(random_hash.begin(), random_hash.end());
  adv.original_hash = resource_hash;
  adv.segment_index = 1;
  adv.total_segments = 1;
  adv.flags = flags;
  // 134 bytes of the budget are set aside for the rest of the record, and each map hash takes 4.
  // The default budget of 431 gives 297 / 4 = 74, which equals kHashmapMaxLen. Small budgets are
  // caught first because the unsigned subtraction would otherwise wrap to a huge room; 138 is the
  // first budget with space for one hash.
  const std::uint64_t room = budget < 135 ? 0 : (budget - 134) / 4;
  // part_count stays as given even when fewer hashes fit. With 100 map hashes and room for 74, the
  // hashmap holds 296 bytes and the other 26 hashes are left out.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, map_hashes.size()));
  adv.hashmap.reserve(take * kMapHashLen);
  for (std::size_t k = 0; k < take; ++k) adv.hashmap.insert(adv.hashmap.end(), map_hashes[k].begin(), map_hashes[k].end());
  adv.metadata_size = metadata_size;
  return adv;
}

// The integer division bounds the copies: 10 bytes give two hashes, and the last two bytes are
// never read.
std::vector<MapHash> ResourceAdvertisement::get_map_hashes() const {
  std::vector<MapHash> out(hashmap.size() / kMapHashLen);
  for (std::size_t k = 0; k < out.size(); ++k) std::memcpy(out[k].data(), hashmap.data() + k * kMapHashLen, kMapHashLen);
  return out;
}

// The random hash is mixed in, so the same part gets different map hashes under different random
// values. With only 4 bytes kept, two distinct parts can share a map hash, which is why
// ResourceError has MapHashCollision.
MapHash get_map_hash(ByteSpan part, ByteSpan random_hash) {
  const auto digest = crypto::sha256_concat({part, random_hash});
  MapHash out;
  std::copy_n(digest.begin(), kMapHashLen, out.begin());
  return out;
}

ResourceHash compute_resource_hash(ByteSpan stream, ByteSpan random_hash) {
  return crypto::sha256_concat({stream, random_hash});
}

// The input order matters, as both sides must hash the same bytes. The advertisement carries the
// resource hash but not this digest, and computing it takes the whole plaintext stream.
ResourceHash compute_expected_proof(ByteSpan stream, const ResourceHash& resource_hash) {
  return crypto::sha256_concat({stream, resource_hash});
}

}  // namespace cvn::protocol
