// The positional writer and the tolerant reader of a propagation node's advertised policy.
#include "epistra/message/persist.hpp"

namespace epistra::message {

namespace {

namespace codec = record_codec;
// Nesting bound of a lone policy record: the record and its scalar fields.
constexpr std::size_t kPolicyRecordDepth = 8;
constexpr std::string_view kPolicyFields[] = {"stamp_cost", "transfer_limit_kb", "recorded_at"};

}  // namespace

void AdvertisedNodePolicy::write(cvn::platform::msgpack::Writer& w) const {
  w.array_header(3).uint64(stamp_cost).f64(transfer_limit_kb).f64(recorded_at);
}

cvn::Bytes AdvertisedNodePolicy::encode() const {
  cvn::platform::msgpack::Writer w;
  write(w);
  return w.take();
}

codec::Result<AdvertisedNodePolicy> AdvertisedNodePolicy::read(codec::RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"AdvertisedNodePolicy", kPolicyFields};
  AdvertisedNodePolicy policy;
  auto done = r.read_struct(depth, shape, [&](std::size_t i) -> codec::Result<void> {
    switch (i) {
      case 0: {
        auto cost = r.read_uint(depth + 1, 255, "u8");
        if (!cost) return std::unexpected(cost.error());
        policy.stamp_cost = static_cast<std::uint8_t>(*cost);
        return {};
      }
      default: {
        auto value = r.read_f64(depth + 1);
        if (!value) return std::unexpected(value.error());
        (i == 1 ? policy.transfer_limit_kb : policy.recorded_at) = *value;
        return {};
      }
    }
  });
  if (!done) return std::unexpected(done.error());
  return policy;
}

codec::Result<AdvertisedNodePolicy> AdvertisedNodePolicy::decode(cvn::ByteSpan bytes) {
  codec::RecordReader r(bytes, kPolicyRecordDepth);
  auto policy = read(r, 0);
  if (!policy) return policy;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return policy;
}

}  // namespace epistra::message
