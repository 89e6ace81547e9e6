// Requests and responses on a link: the receipt the requesting end keeps for each outstanding
// request, and the rules that carry data bytes inside request and response plaintexts.
// Owned by cvn_link; `Link` keeps the receipts and builds and parses the plaintexts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "cvn/link/encryption.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::link {

// The truncated hash of a request plaintext as sent.
using RequestId = std::array<std::uint8_t, 16>;
using PathHash = std::array<std::uint8_t, 16>;

enum class RequestStatus : std::uint8_t { Sent = 0, Sending = 1, Failed = 4, Ready = 5 };

class RequestReceipt;

// Each callback is taken out of the receipt before it runs, so it runs at most once.
struct RequestCallbacks {
  std::function<void(const RequestReceipt&)> response;
  std::function<void(const RequestReceipt&)> failed;
};

class RequestReceipt {
 public:
  RequestReceipt(const RequestId& id, const wire::LinkId& link_id, platform::Duration timeout,
                 const platform::Clock& clock = platform::system_clock());

  // True when the receipt has just failed by its timeout (only status Sent times out).
  bool check_timeout();
  // Completes a receipt that is neither failed nor ready; otherwise the data is dropped.
  void receive_response(Bytes data);
  // Fails a waiting receipt (Sent or Sending) and runs its failure callback.
  void fail();

  bool is_waiting() const { return status == RequestStatus::Sent || status == RequestStatus::Sending; }

  RequestId request_id;
  wire::LinkId link_id;
  platform::Instant sent;
  platform::Duration timeout;
  RequestStatus status = RequestStatus::Sent;
  std::optional<Bytes> response;
  std::optional<platform::Duration> response_time;
  float progress = 0.0F;
  RequestCallbacks callbacks;

 private:
  friend class Link;
  const platform::Clock* clock_;
};

// A request as the receiving end reads it.
struct ParsedRequest {
  RequestId request_id;
  PathHash path_hash;
  double timestamp;
  Bytes data;
};

struct ParsedResponse {
  RequestId request_id;
  Bytes data;
};

// The bytes' own value when they are exactly one MessagePack value, otherwise a bin of the bytes.
platform::msgpack::Value msgpack_value_from_bytes_or_binary(ByteSpan bytes);
// str: its raw bytes; bin: its bytes; anything else: its MessagePack encoding.
std::expected<Bytes, LinkCryptoError> msgpack_value_to_bytes(const platform::msgpack::Value& value);

}  // namespace cvn::link
