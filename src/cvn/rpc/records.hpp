// The control RPC's requests (24 operations) and answers, with the row records of the tabular
// answers, in the dictionary shapes the daemon's legacy control protocol puts on the wire.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/variant_alternative.hpp"
#include "cvn/rpc/error.hpp"
#include "cvn/rpc/value.hpp"

namespace cvn::rpc {

// Models both directions of the control RPC as closed variants: a request holds one operation
// struct with its arguments, and a response holds one answer struct, whose tables are vectors of
// plain row records. The free functions at the end carry these to and from the wire through an
// RpcValue dictionary, which is the stage between the typed form and MessagePack bytes. Reading an
// answer takes the request as well as the payload, so the caller must keep the request until its
// answer has been decoded. Equality is defaulted throughout and compares member by member.
class RpcRequest {
 public:
  struct GetPathTable {
    // An empty optional and 0 are different requests, and equality tells them apart, so code that
    // passes this on must keep "no limit given" separate from a limit of zero.
    std::optional<std::uint8_t> max_hops;
    friend bool operator==(const GetPathTable&, const GetPathTable&) = default;
  };
  struct GetInterfaceStats {
    friend bool operator==(const GetInterfaceStats&, const GetInterfaceStats&) = default;
  };
  struct GetRateTable {
    friend bool operator==(const GetRateTable&, const GetRateTable&) = default;
  };
  struct GetNextHopIfName {
    Bytes destination_hash;
    friend bool operator==(const GetNextHopIfName&, const GetNextHopIfName&) = default;
  };
  struct GetNextHop {
    Bytes destination_hash;
    friend bool operator==(const GetNextHop&, const GetNextHop&) = default;
  };
  struct RequestPath {
    Bytes destination_hash;
    // Left empty when the caller gives no timeout; empty does not compare equal to 0.0.
    std::optional<double> timeout;
    friend bool operator==(const RequestPath&, const RequestPath&) = default;
  };
  struct GetFirstHopTimeout {
    Bytes destination_hash;
    friend bool operator==(const GetFirstHopTimeout&, const GetFirstHopTimeout&) = default;
  };
  struct GetLinkCount {
    friend bool operator==(const GetLinkCount&, const GetLinkCount&) = default;
  };
  struct GetPacketRssi {
    Bytes packet_hash;
    friend bool operator==(const GetPacketRssi&, const GetPacketRssi&) = default;
  };
  struct GetPacketSnr {
    Bytes packet_hash;
    friend bool operator==(const GetPacketSnr&, const GetPacketSnr&) = default;
  };
  struct GetPacketQ {
    Bytes packet_hash;
    friend bool operator==(const GetPacketQ&, const GetPacketQ&) = default;
  };
  struct GetBlackholedIdentities {
    friend bool operator==(const GetBlackholedIdentities&, const GetBlackholedIdentities&) = default;
  };
  struct IsBlackholed {
    Bytes identity_hash;
    friend bool operator==(const IsBlackholed&, const IsBlackholed&) = default;
  };
  struct DropPath {
    Bytes destination_hash;
    friend bool operator==(const DropPath&, const DropPath&) = default;
  };
  struct DropAllVia {
    Bytes destination_hash;
    friend bool operator==(const DropAllVia&, const DropAllVia&) = default;
  };
  struct DropPathTable {
    friend bool operator==(const DropPathTable&, const DropPathTable&) = default;
  };
  struct DropRecentAnnounces {
    friend bool operator==(const DropRecentAnnounces&, const DropRecentAnnounces&) = default;
  };
  struct DropAnnounceQueues {
    friend bool operator==(const DropAnnounceQueues&, const DropAnnounceQueues&) = default;
  };
  struct BlackholeIdentity {
    Bytes identity_hash;
    // Independent of the reason: either, both or neither may be set, and an empty value is not the
    // same as 0.0.
    std::optional<double> until;
    std::optional<std::string> reason;
    friend bool operator==(const BlackholeIdentity&, const BlackholeIdentity&) = default;
  };
  struct UnblackholeIdentity {
    Bytes identity_hash;
    friend bool operator==(const UnblackholeIdentity&, const UnblackholeIdentity&) = default;
  };
  struct DestinationDataUsed {
    Bytes destination_hash;
    friend bool operator==(const DestinationDataUsed&, const DestinationDataUsed&) = default;
  };
  struct DestinationDataRetain {
    Bytes destination_hash;
    friend bool operator==(const DestinationDataRetain&, const DestinationDataRetain&) = default;
  };
  struct IdentityDataRetain {
    Bytes identity_hash;
    friend bool operator==(const IdentityDataRetain&, const IdentityDataRetain&) = default;
  };
  struct DestinationDataUnretain {
    Bytes destination_hash;
    friend bool operator==(const DestinationDataUnretain&, const DestinationDataUnretain&) = default;
  };

  using Variant =
      std::variant<GetPathTable, GetInterfaceStats, GetRateTable, GetNextHopIfName, GetNextHop, RequestPath,
                   GetFirstHopTimeout, GetLinkCount, GetPacketRssi, GetPacketSnr, GetPacketQ, GetBlackholedIdentities,
                   IsBlackholed, DropPath, DropAllVia, DropPathTable, DropRecentAnnounces, DropAnnounceQueues,
                   BlackholeIdentity, UnblackholeIdentity, DestinationDataUsed, DestinationDataRetain,
                   IdentityDataRetain, DestinationDataUnretain>;

  // Implicit on purpose, as the lint marker shows, so a ready-made Variant can be passed wherever
  // a request is expected.
  RpcRequest(Variant v);  // NOLINT(google-explicit-constructor)
  // Lets one operation struct convert straight to a request. The constraint looks at the type
  // without const and reference, and RpcRequest is not itself an alternative, so copying a
  // non-const request still picks the copy constructor and not this template. Naming the
  // alternative with in_place_type avoids the variant's own conversion rules; an lvalue argument
  // is copied and an rvalue is moved.
  template <class T>
    requires platform::is_alternative_v<std::remove_cvref_t<T>, Variant>
  RpcRequest(T&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}
  // Defined in records.cpp: copying, moving and destroying visit every alternative, and that code
  // is generated once there instead of in every unit that passes a request on.
  RpcRequest(const RpcRequest&);
  // All five special members are declared together because declaring the destructor or the copy
  // operations would otherwise suppress the implicit moves, and moving a request would quietly
  // copy its byte strings.
  RpcRequest& operator=(const RpcRequest&);
  // The exception guarantee is derived from the Variant, so std::vector can move requests when it
  // grows exactly when moving the alternatives cannot throw. An alternative with a throwing move
  // would change this without any edit here.
  RpcRequest(RpcRequest&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  RpcRequest& operator=(RpcRequest&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~RpcRequest();
  // The reference points into this object, so it must not outlive the request; calling it on a
  // temporary and keeping the result leaves it dangling.
  const Variant& variant() const { return v_; }
  // T has to be one of the Variant's alternatives; any other type is a compile error, not a false
  // result.
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string_view name() const;
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;

 private:
  // There is no default constructor, so a request starts out with a chosen operation. As with any
  // std::variant, an assignment that throws can leave it without a value.
  Variant v_;
};

// The doubles are compared with ==, so a row holding NaN is unequal even to itself, unlike
// RpcValue, whose floats are compared by their bits.
struct PathTableEntry {
  Bytes hash;
  double timestamp = 0.0;
  // Empty means that no hash was given, which equality keeps apart from a present hash of zero
  // length.
  std::optional<Bytes> via;
  std::uint8_t hops = 0;
  double expires = 0.0;
  std::string interface;
  friend bool operator==(const PathTableEntry&, const PathTableEntry&) = default;
};

struct RateTableEntry {
  Bytes hash;
  double rate = 0.0;
  double last = 0.0;
  std::uint32_t rate_violations = 0;
  double blocked_until = 0.0;
  // Equality depends on the order of the elements as well as on their values.
  std::vector<double> timestamps;
  friend bool operator==(const RateTableEntry&, const RateTableEntry&) = default;
};

// Only the identity hash is a plain member; the other three can each be absent on their own, so a
// reader must test each before using it.
struct BlackholeEntry {
  Bytes identity_hash;
  std::optional<Bytes> source;
  std::optional<double> until;
  std::optional<std::string> reason;
  friend bool operator==(const BlackholeEntry&, const BlackholeEntry&) = default;
};

// Members that are optional separate "not reported" from a reported zero, while the plain ones
// fall back to the defaults given here. A new field takes part in equality automatically, but the
// text, encoding and parsing functions need it added by hand.
struct InterfaceStatEntry {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_rate = 0;
  std::uint64_t tx_rate = 0;
  bool online = false;
  std::uint64_t bitrate = 0;
  std::uint32_t mtu = 0;
  // Holds the mode's name, not its wire code; interface_mode_code does the mapping. The default
  // agrees with that function's fallback, since an unknown name also maps to the code of "Full".
  std::string mode = "Full";
  std::string role = "normal";
  // An empty optional is different from a queue of length 0.
  std::optional<std::uint64_t> announce_queue;
  std::uint64_t held_announces = 0;
  double incoming_announce_frequency = 0.0;
  double outgoing_announce_frequency = 0.0;
  double incoming_pr_frequency = 0.0;
  double outgoing_pr_frequency = 0.0;
  bool burst_active = false;
  double burst_activated = 0.0;
  bool pr_burst_active = false;
  double pr_burst_activated = 0.0;
  std::optional<std::uint64_t> clients;
  std::optional<std::uint64_t> blocked_ips;
  std::optional<double> announce_rate_target;
  std::optional<std::uint32_t> announce_rate_grace;
  std::optional<double> announce_rate_penalty;
  double announce_cap = 0.0;
  // The three ifac members are separate optionals, and nothing in the record forces them to be set
  // together.
  std::optional<Bytes> ifac_signature;
  std::optional<std::uint64_t> ifac_size;
  std::optional<std::string> ifac_netname;
  std::uint64_t tx_drops = 0;
  friend bool operator==(const InterfaceStatEntry&, const InterfaceStatEntry&) = default;
};

// The 24 operations share 11 answer shapes, so the alternative held does not by itself tell which
// operation was answered. Code that needs to know must keep the request beside the response.
class RpcResponse {
 public:
  struct PathTable {
    std::vector<PathTableEntry> rows;
    friend bool operator==(const PathTable&, const PathTable&) = default;
  };
  struct InterfaceStats {
    std::vector<InterfaceStatEntry> rows;
    friend bool operator==(const InterfaceStats&, const InterfaceStats&) = default;
  };
  struct RateTable {
    std::vector<RateTableEntry> rows;
    friend bool operator==(const RateTable&, const RateTable&) = default;
  };
  // Absence is itself an answer here: an empty optional and an empty string are distinct results.
  struct StringResult {
    std::optional<std::string> value;
    friend bool operator==(const StringResult&, const StringResult&) = default;
  };
  struct HashResult {
    std::optional<Bytes> value;
    friend bool operator==(const HashResult&, const HashResult&) = default;
  };
  struct FloatResult {
    std::optional<double> value;
    friend bool operator==(const FloatResult&, const FloatResult&) = default;
  };
  // Limited to 64 bits, although an RpcValue integer is 128 bits wide; a wider value has to be
  // range-checked before it is stored here.
  struct IntResult {
    std::int64_t value = 0;
    friend bool operator==(const IntResult&, const IntResult&) = default;
  };
  struct BoolResult {
    bool value = false;
    friend bool operator==(const BoolResult&, const BoolResult&) = default;
  };
  struct BlackholeList {
    std::vector<BlackholeEntry> rows;
    friend bool operator==(const BlackholeList&, const BlackholeList&) = default;
  };
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  // An error sent as the answer, which therefore arrives as a successfully decoded response.
  // RpcError in a std::expected reports that encoding or decoding failed, so a caller has to check
  // for both.
  struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  using Variant = std::variant<PathTable, InterfaceStats, RateTable, StringResult, HashResult, FloatResult,
                               IntResult, BoolResult, BlackholeList, Ok, Error>;

  RpcResponse(Variant v);  // NOLINT(google-explicit-constructor)
  // Works as the request's converting constructor does: only exact alternatives match, so copying
  // a response never lands here.
  template <class T>
    requires platform::is_alternative_v<std::remove_cvref_t<T>, Variant>
  RpcResponse(T&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {}
  // Defined in records.cpp, as for the request.
  RpcResponse(const RpcResponse&);
  RpcResponse& operator=(const RpcResponse&);
  // Follows the Variant's own guarantee, for the same reason as in the request.
  RpcResponse(RpcResponse&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  RpcResponse& operator=(RpcResponse&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~RpcResponse();
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  // Gives null when another alternative is held. The pointer refers into this response, so
  // assigning to the response or destroying it ends its use.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;

 private:
  Variant v_;
};

// Diagnostic text forms: the variant or record name and each field by name, in declaration order.
std::string to_string(const RpcResponse& r);
std::string to_string(const PathTableEntry& e);
std::string to_string(const RateTableEntry& e);
std::string to_string(const BlackholeEntry& e);
std::string to_string(const InterfaceStatEntry& e);
std::string to_string(const RpcRequest& r);

// The request dictionary of one operation, as MessagePack.
std::expected<Bytes, RpcError> encode_request(const RpcRequest& request);
// The request in a request frame's payload; bytes after the value are ignored.
std::expected<RpcRequest, RpcError> decode_request(ByteSpan payload);
std::expected<Bytes, RpcError> encode_response(const RpcResponse& response);
// The answer to `request` in a response frame's payload; bytes after the value are ignored.
std::expected<RpcResponse, RpcError> decode_response_for_request(ByteSpan payload, const RpcRequest& request);

// The one-pair dictionary {"get": word}.
RpcValue legacy_get(std::string_view word);
// The request dictionary (before encoding).
RpcValue request_value(const RpcRequest& request);
// Can fail by itself, unlike request_value, which returns its dictionary directly; encoding a
// response thus has one more step whose error must be passed on.
std::expected<RpcValue, RpcError> response_value(const RpcResponse& response);

// The result is either all the rows or an error, as with the three parsers below; the return type
// has no room for a partial table beside an error.
std::expected<std::vector<PathTableEntry>, RpcError> parse_path_table(const RpcValue& v);
std::expected<std::vector<RateTableEntry>, RpcError> parse_rate_table(const RpcValue& v);
std::expected<std::vector<InterfaceStatEntry>, RpcError> parse_interface_stats(const RpcValue& v);
std::expected<std::vector<BlackholeEntry>, RpcError> parse_blackhole_list(const RpcValue& v);
// An answer dictionary that carries a text key "error": interface statistics when it also has
// "interfaces", else `Error` with the first "error" text (or "RPC error").
std::expected<RpcResponse, RpcError> legacy_value_to_response(const RpcValue& v);

// Interface mode names and their wire codes; unknown names are 1 ("Full").
std::uint8_t interface_mode_code(std::string_view mode);

}  // namespace cvn::rpc
