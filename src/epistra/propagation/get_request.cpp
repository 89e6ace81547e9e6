/*
 * Reads a request body made of a two- or three-element array in one forward pass without trusting
 * its declared sizes. parse checks the outer header, lets ids consume the two lists in turn, then
 * reads the optional limit, and refuses the body unless the parts end exactly at its last byte.
 */
#include "epistra/propagation/get_request.hpp"

#include <algorithm>
#include <cmath>

#include "cvn/platform/msgpack.hpp"
#include "epistra/propagation/propagation_offer.hpp"

namespace epistra::propagation::parse_get_request {

namespace {

namespace mp = cvn::platform::msgpack;
using Type = mp::Value::Type;

// Matches the MessagePack first bytes of numbers: the fixints up to 0x7f and from 0xe0, floats
// 0xca and 0xcb, and sized integers 0xcc to 0xd3.
bool get_number_marker(std::uint8_t b) {
  return b <= 0x7f || b >= 0xe0 || b == 0xca || b == 0xcb || (b >= 0xcc && b <= 0xd3);
}

}  // namespace

std::optional<IdList> ids(cvn::ByteSpan input) {
  mp::PullReader reader(input, mp::Limits{input.size(), 1});
  auto head = reader.next(0);
  if (!head) return std::nullopt;
  if (head->type == Type::Nil) return IdList{std::nullopt, reader.pos()};
  if (head->type != Type::Array) return std::nullopt;
  // Bounds the reservation below by the bytes really present: with 70 bytes left, 70 / 34 allows a
  // count of 2, and a count of 3 is refused.
  if (head->count > (input.size() - reader.pos()) / kOfferIdWireSize) return std::nullopt;
  std::vector<TransientId> out;
  out.reserve(static_cast<std::size_t>(head->count));
  for (std::uint64_t i = 0; i < head->count; ++i) {
    auto id = reader.next(1);
    if (!id || id->type != Type::Bin || id->bytes.size() != 32) return std::nullopt;
    TransientId t{};
    std::copy(id->bytes.begin(), id->bytes.end(), t.begin());
    out.push_back(t);
  }
  return IdList{std::move(out), reader.pos()};
}

std::optional<GetRequest> parse(cvn::ByteSpan body, std::uint64_t reply_bound) {
  mp::PullReader outer(body, mp::Limits{body.size(), 1});
  auto head = outer.next(0);
  if (!head || head->type != Type::Array || (head->count != 2 && head->count != 3)) return std::nullopt;
  std::size_t pos = outer.pos();
  GetRequest request;
  auto wanted = ids(body.subspan(pos));
  if (!wanted) return std::nullopt;
  // ids counts from the start of its own span, so its consumed bytes are added to pos to find
  // where the next part begins.
  pos += wanted->consumed;
  auto had = ids(body.subspan(pos));
  if (!had) return std::nullopt;
  pos += had->consumed;
  request.wanted = std::move(wanted->ids);
  request.had = std::move(had->ids);
  if (head->count == 3) {
    if (pos >= body.size() || !get_number_marker(body[pos])) return std::nullopt;
    const auto rest = body.subspan(pos);
    mp::PullReader limit_reader(rest, mp::Limits{rest.size(), 1024});
    auto limit = limit_reader.next(0);
    if (!limit) return std::nullopt;
    double x = 0;
    if (auto u = limit->scalar.as_u64()) {
      x = static_cast<double>(*u);
    } else if (auto i = limit->scalar.as_i64()) {
      x = static_cast<double>(*i);
    } else if (auto f = limit->scalar.as_f64()) {
      x = *f;
    } else {
      return std::nullopt;
    }
    // NaN fails the first test; a huge finite limit whose bytes overflow fails the last.
    if (!(x >= 0) || !std::isfinite(x) || !std::isfinite(x * 1000)) return std::nullopt;
    // The wire value is scaled by 1000 and may be fractional, so 1.5 becomes 1500 bytes.
    request.limit_bytes = x * 1000;
    pos += limit_reader.pos();
  }
  if (pos != body.size() || reply_bound < kGetMinimumBound) return std::nullopt;
  return request;
}

}  // namespace epistra::propagation::parse_get_request
