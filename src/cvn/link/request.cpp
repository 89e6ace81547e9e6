// Request receipts, the request and response plaintexts, and the link's bookkeeping of
// outstanding requests.
#include "cvn/link/request.hpp"

#include <algorithm>

#include "cvn/crypto/sha.hpp"
#include "cvn/link/link.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::link {

namespace log = platform::log;
namespace msgpack = platform::msgpack;
using platform::Duration;

namespace {

constexpr std::size_t kRequestNestingBound = 1024;
constexpr std::size_t kIdSize = 16;

// The first limit grows with the input, while the nesting limit is fixed, so a short input cannot
// demand deep recursion beyond the bound.
msgpack::Limits limits_for(ByteSpan input) { return {input.size(), kRequestNestingBound}; }

// Empty input counts as no value, so write_data sends it as an empty bin.
bool is_single_value(ByteSpan bytes) { return !bytes.empty() && msgpack::decode(bytes, limits_for(bytes)).has_value(); }

// Data bytes into a plaintext under construction: a complete MessagePack value is embedded
// verbatim (so it arrives byte for byte as given), anything else as one bin.
void write_data(msgpack::Writer& w, ByteSpan bytes) {
  if (is_single_value(bytes)) {
    w.raw(bytes);
  } else {
    w.bin(bytes);
  }
}

// An application callback never unwinds into the link's owner.
void run_callback(std::function<void(const RequestReceipt&)>& slot, const RequestReceipt& receipt) {
  // The callback is taken out of its slot before it runs, so it can run at most once, even if the
  // receipt is settled again from inside it. The explicit nullptr is needed because a moved-from
  // std::function is left in an unspecified state.
  if (!slot) return;
  auto callback = std::move(slot);
  slot = nullptr;
  try {
    callback(receipt);
  } catch (const std::exception& e) {
    log::warn("request callback panicked", {log::Field::hex("request_id", receipt.request_id), {"error", e.what()}});
  } catch (...) {
    log::warn("request callback panicked", {log::Field::hex("request_id", receipt.request_id)});
  }
}

// The elements of a top-level array as raw byte ranges of the input, the whole value having been
// checked by the bounded reader first. nullopt when the value is not an array.
struct ArrayView {
  // Both vectors use the same index. The spans in raw point into the input, so the view must not
  // outlive the buffer it was read from.
  std::vector<msgpack::Value> values;
  std::vector<ByteSpan> raw;
};

// Reads the first `wanted` elements and accepts longer arrays, whose further elements are ignored.
// A shorter array, or an input that fails to decode, gives nullopt.
std::optional<ArrayView> read_array_prefix(ByteSpan input, std::size_t wanted) {
  auto whole = msgpack::decode_prefix(input, limits_for(input));
  if (!whole) return std::nullopt;
  const auto* array = whole->value.as_array();
  if (array == nullptr || array->size() < wanted) return std::nullopt;
  std::size_t offset = 0;
  // The decode above succeeded, so there is at least one byte. The marker gives the length of the
  // array header: 93 holds the count itself and the elements start at 1; DC is followed by a
  // two-byte count, so they start at 3; DD by a four-byte count, so at 5.
  const std::uint8_t marker = input[0];
  if (marker >= 0x90 && marker <= 0x9F) {
    offset = 1;
  } else if (marker == 0xDC) {
    offset = 3;
  } else {
    offset = 5;  // 0xDD
  }
  ArrayView view;
  for (std::size_t i = 0; i < wanted; ++i) {
    const ByteSpan rest = input.subspan(offset);
    // One level less than the bound, because the element already sits inside the array.
    auto element = msgpack::decode_prefix(rest, {rest.size(), kRequestNestingBound - 1});
    if (!element) return std::nullopt;
    view.raw.push_back(rest.first(element->consumed));
    view.values.push_back(std::move(element->value));
    offset += element->consumed;
  }
  return view;
}

// The value-to-bytes rule over an element whose own encoding is at hand.
Bytes element_bytes(const msgpack::Value& value, ByteSpan raw) {
  // A str or bin gives up its header and yields its content; anything else keeps its own encoding.
  // Data bytes A1 61 travel as the str "a" and come out as 61, while 05 travels as an integer and
  // comes out as 05. The raw bytes are used so that nothing is encoded anew.
  if (auto s = value.as_str()) return Bytes(s->begin(), s->end());
  if (auto b = value.as_bin()) return Bytes(b->begin(), b->end());
  return Bytes(raw.begin(), raw.end());
}

// Takes an id as bin or as str, so a peer that writes byte strings in the str format is understood
// too. Any length other than 16 is refused.
std::optional<std::array<std::uint8_t, kIdSize>> id_of(const msgpack::Value& value) {
  ByteSpan bytes;
  if (auto b = value.as_bin()) {
    bytes = *b;
  } else if (auto s = value.as_str()) {
    bytes = ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  } else {
    return std::nullopt;
  }
  if (bytes.size() != kIdSize) return std::nullopt;
  std::array<std::uint8_t, kIdSize> id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Accepts whole-number timestamps as well as floats. Integers beyond 2^53 may lose precision in
// the conversion.
std::optional<double> timestamp_of(const msgpack::Value& v) {
  if (auto f = v.as_f64()) return *f;
  if (auto u = v.as_u64()) return static_cast<double>(*u);
  if (auto i = v.as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace

// Never fails: what does not decode as MessagePack, including empty input, becomes a bin holding
// the same bytes.
msgpack::Value msgpack_value_from_bytes_or_binary(ByteSpan bytes) {
  if (!bytes.empty()) {
    if (auto v = msgpack::decode(bytes, limits_for(bytes))) return std::move(*v);
  }
  return msgpack::Value::bin(bytes);
}

// The same rule as element_bytes, for a value whose original encoding is not available and so has
// to be encoded here.
std::expected<Bytes, LinkCryptoError> msgpack_value_to_bytes(const msgpack::Value& value) {
  if (auto s = value.as_str()) return Bytes(s->begin(), s->end());
  if (auto b = value.as_bin()) return Bytes(b->begin(), b->end());
  return msgpack::encode(value);
}

// --- RequestReceipt -------------------------------------------------------------------------------

RequestReceipt::RequestReceipt(const RequestId& id, const wire::LinkId& link, Duration timeout_after,
                               const platform::Clock& clock)
    : request_id(id), link_id(link), sent(clock.now()), timeout(timeout_after), clock_(&clock) {}

// Only a Sent receipt can time out; one in Sending is left alone however long it takes. Reaching
// the timeout exactly counts as expired. The status is changed before the callback, which
// therefore sees Failed.
bool RequestReceipt::check_timeout() {
  if (status != RequestStatus::Sent) return false;
  if (platform::saturating_since(clock_->now(), sent) < timeout) return false;
  status = RequestStatus::Failed;
  run_callback(callbacks.failed, *this);
  return true;
}

// The first outcome stands: a response after a failure or after another response is dropped. All
// fields are filled in before the callback, since it is handed this very receipt.
void RequestReceipt::receive_response(Bytes data) {
  if (status == RequestStatus::Failed || status == RequestStatus::Ready) return;
  response_time = platform::saturating_since(clock_->now(), sent);
  response = std::move(data);
  status = RequestStatus::Ready;
  progress = 1.0F;
  run_callback(callbacks.response, *this);
}

void RequestReceipt::fail() {
  if (!is_waiting()) return;
  status = RequestStatus::Failed;
  run_callback(callbacks.failed, *this);
}

// --- Link: building requests ----------------------------------------------------------------------

namespace {

// [timestamp, bin(path hash), data] with the data written by `write`.
template <class WriteData>
Bytes request_plaintext(double now_wall, ByteSpan path, WriteData&& write) {
  // The path itself is not sent, only its truncated hash, so the receiver has to compare it with
  // the hashes of the paths it knows.
  const auto path_hash = crypto::truncated_hash(path);
  msgpack::Writer w;
  // The comparison is written so that NaN, as well as a negative time, becomes 0.0. The header
  // promises three elements, so `write` must emit exactly one value.
  w.array_header(3).f64(now_wall > 0.0 ? now_wall : 0.0).bin(path_hash);
  write(w);
  return w.take();
}

}  // namespace

std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> Link::register_request(Bytes plaintext,
                                                                                   Duration timeout) {
  // Data nesting as deep as the bound allows sits one level too deep inside the request array, and
  // every receiver refuses that plaintext: refuse it here with the receiver's failure rather than
  // leave a receipt waiting for its timeout.
  if (!msgpack::PullReader(plaintext, limits_for(plaintext)).skip(0)) {
    return std::unexpected(LinkCryptoError::DecryptionFailed);
  }
  // The id is not sent with the request: parse_request hashes the plaintext it receives and
  // arrives at the same id. Any change to the plaintext after this point would make the response
  // miss its receipt.
  const RequestId id = crypto::truncated_hash(plaintext);
  pending_requests_.emplace_back(id, link_id_, timeout, *clock_);
  return std::pair{std::move(plaintext), id};
}

std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> Link::prepare_request_value(
    ByteSpan path, const msgpack::Value& data, Duration timeout) {
  if (state_ != LinkState::Active) return std::unexpected(LinkCryptoError::EncryptionFailed);
  return register_request(request_plaintext(clock_->now_f64(), path, [&](msgpack::Writer& w) { w.value(data); }),
                          timeout);
}

std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> Link::prepare_request(ByteSpan path,
                                                                                  std::optional<ByteSpan> data,
                                                                                  Duration timeout) {
  if (state_ != LinkState::Active) return std::unexpected(LinkCryptoError::EncryptionFailed);
  return register_request(request_plaintext(clock_->now_f64(), path,
                                            [&](msgpack::Writer& w) {
                                              // No data and empty data stay distinct: nullopt is
                                              // written as nil, which the receiver gets as the
                                              // single byte C0, while an empty span becomes an
                                              // empty bin and arrives as no bytes.
                                              if (data) {
                                                write_data(w, *data);
                                              } else {
                                                w.nil();
                                              }
                                            }),
                          timeout);
}

std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> Link::request(ByteSpan path, std::optional<ByteSpan> data,
                                                                          Duration timeout) {
  auto prepared = prepare_request(path, data, timeout);
  if (!prepared) return prepared;
  auto token = encrypt(prepared->first);
  if (!token) {
    // The receipt to withdraw is the last one, because register_request appends and nothing is
    // registered in between. No callback runs; the caller learns of the failure from the result.
    pending_requests_.pop_back();
    return std::unexpected(LinkCryptoError::EncryptionFailed);
  }
  // The token replaces the plaintext, but the id remains the hash of the plaintext.
  return std::pair{std::move(*token), prepared->second};
}

// --- Link: reading requests and responses ---------------------------------------------------------

std::expected<ParsedRequest, LinkCryptoError> Link::parse_request(ByteSpan plaintext) {
  auto refused = [] { return std::unexpected(LinkCryptoError::DecryptionFailed); };
  auto view = read_array_prefix(plaintext, 3);
  if (!view) return refused();
  auto timestamp = timestamp_of(view->values[0]);
  auto path_hash = id_of(view->values[1]);
  if (!timestamp || !path_hash) return refused();
  // The hash covers the whole plaintext, including any elements past the third, to match the id
  // the sender computed.
  return ParsedRequest{crypto::truncated_hash(plaintext), *path_hash, *timestamp,
                       element_bytes(view->values[2], view->raw[2])};
}

std::expected<ParsedRequest, LinkCryptoError> Link::handle_request(ByteSpan token) const {
  auto plain = decrypt(token);
  if (!plain) return std::unexpected(LinkCryptoError::DecryptionFailed);
  return parse_request(*plain);
}

std::expected<Bytes, LinkCryptoError> Link::pack_response(const RequestId& request_id, ByteSpan response) {
  msgpack::Writer w;
  w.array_header(2).bin(request_id);
  write_data(w, response);
  return w.take();
}

std::expected<ParsedResponse, LinkCryptoError> Link::parse_response_plaintext(ByteSpan plaintext) {
  auto view = read_array_prefix(plaintext, 2);
  if (!view) return std::unexpected(LinkCryptoError::DecryptionFailed);
  auto id = id_of(view->values[0]);
  if (!id) return std::unexpected(LinkCryptoError::DecryptionFailed);
  return ParsedResponse{*id, element_bytes(view->values[1], view->raw[1])};
}

std::expected<ParsedResponse, LinkCryptoError> Link::handle_response_plaintext(ByteSpan plaintext) {
  auto parsed = parse_response_plaintext(plaintext);
  if (!parsed) return parsed;
  // The data is copied because the parsed response is also returned. The result is not passed on:
  // a response that matches no receipt is still returned to the caller.
  deliver_response_data(parsed->request_id, parsed->data);
  return parsed;
}

std::expected<ParsedResponse, LinkCryptoError> Link::handle_response(ByteSpan token) {
  auto plain = decrypt(token);
  if (!plain) return std::unexpected(LinkCryptoError::DecryptionFailed);
  return handle_response_plaintext(*plain);
}

// --- Link: receipt bookkeeping --------------------------------------------------------------------

std::vector<RequestReceipt>::iterator Link::find_request(const RequestId& id) {
  // Gives the first match in order of registration, or end(). The iterator is void once the list
  // grows or shrinks.
  return std::ranges::find_if(pending_requests_, [&](const RequestReceipt& r) { return r.request_id == id; });
}

void Link::remove_requests(const RequestId& id) {
  std::erase_if(pending_requests_, [&](const RequestReceipt& r) { return r.request_id == id; });
}

bool Link::deliver_response_data(const RequestId& request_id, Bytes data) {
  auto it = find_request(request_id);
  if (it == pending_requests_.end()) return false;
  // The callback may look at the link's receipts; it runs on a receipt moved out of the list.
  RequestReceipt receipt = std::move(*it);
  // The moved-from entry is still in the list until this erases it. With it gone before the
  // callback runs, a second delivery of the same id from inside the callback finds nothing and
  // returns false.
  remove_requests(request_id);
  receipt.receive_response(std::move(data));
  return true;
}

bool Link::fail_pending_request(const RequestId& request_id) {
  auto it = find_request(request_id);
  if (it == pending_requests_.end()) return false;
  RequestReceipt receipt = std::move(*it);
  remove_requests(request_id);
  receipt.fail();
  return true;
}

bool Link::update_pending_request_id(const RequestId& old_id, const RequestId& new_id) {
  auto it = find_request(old_id);
  if (it == pending_requests_.end()) return false;
  // Status, callbacks and the start of the timeout stay as they were; only the id that a response
  // must carry changes.
  it->request_id = new_id;
  return true;
}

bool Link::mark_request_resource_sending(const RequestId& request_id) {
  auto it = find_request(request_id);
  if (it == pending_requests_.end()) return false;
  // Sending suspends the timeout, as check_timeout acts on Sent alone. In any other status nothing
  // changes, yet the result is true because the receipt exists.
  if (it->status == RequestStatus::Sent) it->status = RequestStatus::Sending;
  return true;
}

bool Link::mark_request_resource_sent(const RequestId& request_id) {
  auto it = find_request(request_id);
  if (it == pending_requests_.end()) return false;
  if (it->status == RequestStatus::Sending) {
    it->status = RequestStatus::Sent;
    // The timeout starts afresh when the transfer ends: with a timeout of 10 s and a transfer that
    // finishes 30 s after the request, the receipt expires at 40 s. response_time counts from here
    // too. A repeated call finds Sent and does not push the deadline back.
    it->sent = clock_->now();
  }
  return true;
}

bool Link::set_request_callbacks(const RequestId& request_id, RequestCallbacks callbacks) {
  auto it = find_request(request_id);
  if (it == pending_requests_.end()) return false;
  // Replaces both callbacks together, so one left empty here removes an earlier one.
  it->callbacks = std::move(callbacks);
  return true;
}

Duration Link::default_request_timeout() const {
  const Duration rtt = rtt_.value_or(std::chrono::seconds(1));
  // Six round trips plus 11.25 s: an RTT of 200 ms gives 12.45 s, and an unknown one, taken as 1
  // s, gives 17.25 s. The saturating arithmetic keeps a huge RTT from overflowing.
  return platform::saturating_add(platform::saturating_mul(rtt, 6), std::chrono::milliseconds(11250));
}

void Link::fail_waiting_requests() {
  // Callbacks may touch the link: run them on receipts already taken out of it.
  auto receipts = std::move(pending_requests_);
  // The list is empty before the first callback, so a request registered by a callback goes into
  // the new list and is not failed by this pass.
  pending_requests_.clear();
  // run_callback swallows exceptions, so one throwing callback does not keep the remaining
  // receipts from being failed. Receipts that are no longer waiting are skipped by fail().
  for (auto& r : receipts) r.fail();
}

}  // namespace cvn::link
