// Announce application data: exact encoders over the platform writer, tolerant decoders over one
// bounded read of a single value.
#include "epistra/message/handlers.hpp"

#include <cmath>
#include <limits>

#include "cvn/platform/msgpack.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/message/presentation.hpp"

namespace epistra::message {
namespace handlers_detail {

namespace mp = cvn::platform::msgpack;

// Announce data nest little, but a peer's data may nest deeply; the reader stops at this depth.
constexpr std::size_t kAnnounceNesting = 1024;

// Reads a value from the front of `data` and does not check whether bytes follow it. A decoding
// failure becomes none, which both parsers pass on.
std::optional<mp::Value> read_one_value(cvn::ByteSpan data) {
  auto decoded = mp::decode_prefix(data, mp::Limits{data.size(), kAnnounceNesting});
  if (!decoded) return std::nullopt;
  return std::move(decoded->value);
}

// Callers test this before they dereference `as_f64()`.
bool is_float(const mp::Value& v) {
  return v.type() == mp::Value::Type::Float32 || v.type() == mp::Value::Type::Float64;
}

// 2^63 and 2^64 as doubles (exact).
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Turns any number into whole seconds and clamps instead of refusing: 1e30 gives the largest
// signed value and -1.9 gives -1. Only a value that is not a number yields none.
std::optional<std::int64_t> timebase_of(const mp::Value& v) {
  if (v.is_int()) {
    if (auto i = v.as_i64()) return *i;
    return std::numeric_limits<std::int64_t>::max();  // above the signed range
  }
  if (!is_float(v)) return std::nullopt;
  const double d = *v.as_f64();
  // NaN compares false with both bounds below, so without this line it would reach the cast, which
  // is undefined for it. The two bounds keep infinities and other values out of range away from
  // the cast as well.
  if (std::isnan(d)) return 0;
  if (d >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(d));
}

// Stricter than `timebase_of`: negative values, NaN and infinities give none. A finite float that
// is too large is still clamped, and 3.9 becomes 3.
std::optional<std::uint64_t> nonnegative_u64(const mp::Value& v) {
  if (v.is_int()) return v.as_u64();  // none for a negative integer
  if (!is_float(v)) return std::nullopt;
  const double d = *v.as_f64();
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;  // -0.0 is not below 0.0
  if (d >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::trunc(d));
}

// The fraction is dropped before the range test, so 255.7 is accepted as 255, while 256 is refused
// rather than clamped.
std::optional<std::uint8_t> cost_of(const mp::Value& v) {
  auto n = nonnegative_u64(v);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// Returns a view, not a copy, so the parsers copy the bytes while their decoded value is still
// alive. Bin content is not checked as text here.
std::optional<cvn::ByteSpan> str_or_bin(const mp::Value& v) {
  if (auto b = v.as_bin()) return *b;
  if (auto s = v.as_str()) return cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  return std::nullopt;
}

}  // namespace handlers_detail

PropagationNodeAnnounceData::PropagationNodeAnnounceData(bool state, std::uint64_t transfer, std::uint64_t sync,
                                                         std::uint8_t cost, std::uint8_t flexibility,
                                                         std::uint8_t peering, const cvn::platform::Clock& clock)
    : transfer_limit(transfer),
      sync_limit(sync),
      stamp_cost(cost),
      stamp_cost_flexibility(flexibility),
      peering_cost(peering),
      node_state(state) {
  // NaN fails the first comparison and gives 0 too, so the cast only sees values that fit in 64
  // signed bits.
  const double now = clock.now_f64();
  // Whole seconds; a wall clock this far ahead is out of reach of any real clock.
  timebase = now > 0.0 && now < handlers_detail::kTwoPow63 ? static_cast<std::int64_t>(now) : 0;
}

// Erasing the key matters when a name was set before: otherwise the old one would still be
// announced. Other metadata keys are left alone.
void PropagationNodeAnnounceData::set_name(std::string_view name) {
  const std::string clean = sanitize_name(name, kAnnounceNameMaxChars);
  if (clean.empty()) {
    metadata.erase(kPnMetaName);
  } else {
    metadata[kPnMetaName] = cvn::Bytes(clean.begin(), clean.end());
  }
}

namespace handlers {

namespace mp = cvn::platform::msgpack;

// The array has three elements in every case; a missing name or cost is written as nil so that the
// later positions do not shift.
cvn::Bytes get_announce_app_data(std::optional<std::string_view> display_name, std::optional<std::uint8_t> stamp_cost) {
  mp::Writer w;
  w.array_header(3);
  const std::string name = display_name ? sanitize_name(*display_name, kAnnounceNameMaxChars) : std::string();
  if (name.empty()) {
    w.nil();
  } else {
    w.bin(cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  }
  // 0 and 255 are written as nil, exactly like a cost that was not given.
  if (stamp_cost && *stamp_cost >= 1 && *stamp_cost <= 254) {
    w.uint64(*stamp_cost);
  } else {
    w.nil();
  }
  w.array_header(1).uint64(0);
  return w.take();
}

// Only the outer shape can make the result none. Each element is then judged by itself, so a bad
// name does not lose the cost.
std::optional<DeliveryAnnounceData> parse_announce_app_data(cvn::ByteSpan data) {
  namespace d = handlers_detail;
  auto value = d::read_one_value(data);
  if (!value) return std::nullopt;
  const auto* elements = value->as_array();
  // Two elements are enough, because the third one the encoder writes is not read here.
  if (elements == nullptr || elements->size() < 2) return std::nullopt;
  DeliveryAnnounceData out;
  // The bytes must be valid UTF-8 before they are treated as text. The name is sanitised again,
  // since the sender may not have used the encoder above.
  if (auto raw = d::str_or_bin((*elements)[0]); raw && cvn::platform::utf8::valid(*raw)) {
    std::string name = sanitize_name(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()),
                                     kAnnounceNameMaxChars);
    if (!name.empty()) out.display_name = std::move(name);
  }
  // Unlike `cost_of`, this takes integers only: a float or a negative integer leaves the cost
  // absent.
  const mp::Value& cost = (*elements)[1];
  if (cost.is_int()) {
    // Only the lowest eight bits count: 256 reads as 0 and 300 as 44.
    if (auto n = cost.as_u64()) out.stamp_cost = static_cast<std::uint8_t>(*n & 0xff);
  }
  return out;
}

// `parse_pn_announce_data` reads these elements by index, so the order and the count of 7 must
// change together with it. The metadata map is ordered, so keys go out ascending and equal data
// give equal bytes.
cvn::Bytes get_propagation_node_app_data(const PropagationNodeAnnounceData& data) {
  mp::Writer w;
  w.array_header(7);
  w.boolean(false);
  w.int64(data.timebase);
  w.boolean(data.node_state);
  w.uint64(data.transfer_limit);
  w.uint64(data.sync_limit);
  w.array_header(3).uint64(data.stamp_cost).uint64(data.stamp_cost_flexibility).uint64(data.peering_cost);
  w.map_header(static_cast<std::uint32_t>(data.metadata.size()));  // at most 256 keys
  for (const auto& [key, bytes] : data.metadata) w.uint64(key).bin(bytes);
  return w.take();
}

// Elements 1 to 6 must all be usable, or the whole result is none. Element 0 is not looked at and
// elements after the seventh are ignored.
std::optional<PropagationNodeAnnounceData> parse_pn_announce_data(cvn::ByteSpan data) {
  namespace d = handlers_detail;
  auto value = d::read_one_value(data);
  if (!value) return std::nullopt;
  const auto* e = value->as_array();
  if (e == nullptr || e->size() < 7) return std::nullopt;
  PropagationNodeAnnounceData out;
  auto timebase = d::timebase_of((*e)[1]);
  auto state = (*e)[2].as_bool();
  auto transfer = d::nonnegative_u64((*e)[3]);
  auto sync = d::nonnegative_u64((*e)[4]);
  if (!timebase || !state || !transfer || !sync) return std::nullopt;
  const auto* costs = (*e)[5].as_array();
  if (costs == nullptr || costs->size() < 3) return std::nullopt;
  auto stamp_cost = d::cost_of((*costs)[0]);
  auto flexibility = d::cost_of((*costs)[1]);
  auto peering = d::cost_of((*costs)[2]);
  if (!stamp_cost || !flexibility || !peering) return std::nullopt;
  const auto* meta = (*e)[6].as_map();
  if (meta == nullptr) return std::nullopt;
  // Metadata entries are optional extras: one with an unusable key or value is skipped without
  // rejecting the announce.
  for (const auto& [key, val] : *meta) {
    if (!key.is_int()) continue;
    auto k = key.as_u64();
    auto bytes = d::str_or_bin(val);
    if (!k || *k > 255 || !bytes) continue;
    // If a key occurs again in the decoded map, the later value replaces the earlier one. A name
    // under key 1 is kept as received, not sanitised.
    out.metadata[static_cast<std::uint8_t>(*k)] = cvn::Bytes(bytes->begin(), bytes->end());
  }
  out.timebase = *timebase;
  out.node_state = *state;
  out.transfer_limit = *transfer;
  out.sync_limit = *sync;
  out.stamp_cost = *stamp_cost;
  out.stamp_cost_flexibility = *flexibility;
  out.peering_cost = *peering;
  return out;
}

}  // namespace handlers
}  // namespace epistra::message
