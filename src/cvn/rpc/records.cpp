// Request and response dictionaries: writing, reading with the legacy protocol's lenient field
// rules, and the row parsers of the tabular answers.
#include "cvn/rpc/records.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "cvn/platform/hex.hpp"

namespace cvn::rpc {

// Translates RPC requests and responses between typed variants and msgpack dictionaries, and
// renders both as diagnostic text. A request goes through request_value into a dictionary and then
// into bytes; decode_request goes back by testing the operation keys in a fixed order. Answers
// carry no tag naming their kind, so decode_response_for_request needs the original request to
// choose the parser. Reading is lenient for optional fields, where a missing or unusable value
// turns into a default or an empty optional, and strict for the hashes a row or request is
// identified by, where it is an error. The functions share no mutable state, so calls are
// independent of each other.
RpcRequest::RpcRequest(Variant v) : v_(std::move(v)) {}
RpcRequest::RpcRequest(const RpcRequest&) = default;
RpcRequest& RpcRequest::operator=(const RpcRequest&) = default;
// The noexcept follows Variant. If moving a Variant could throw, std::vector would copy requests
// rather than move them when it grows, so the condition has to stay in step with the alternatives.
RpcRequest::RpcRequest(RpcRequest&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
RpcRequest& RpcRequest::operator=(RpcRequest&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
RpcRequest::~RpcRequest() = default;

// Built like RpcRequest: the alternative is moved in, and copying, moving and destruction are left
// to Variant.
RpcResponse::RpcResponse(Variant v) : v_(std::move(v)) {}
RpcResponse::RpcResponse(const RpcResponse&) = default;
RpcResponse& RpcResponse::operator=(const RpcResponse&) = default;
RpcResponse::RpcResponse(RpcResponse&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
RpcResponse& RpcResponse::operator=(RpcResponse&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
RpcResponse::~RpcResponse() = default;

namespace {

using R = RpcRequest;
using Dict = RpcValue::Dict;

RpcValue bin(const Bytes& b) { return RpcValue::bytes(b); }
RpcValue str(std::string s) { return RpcValue::str(std::move(s)); }
// An empty optional is written as an explicit none, so the key stays in the dictionary. The
// readers below treat such a none like a missing key.
RpcValue opt_float(const std::optional<double>& d) { return d ? RpcValue::real(*d) : RpcValue::none(); }
// Widening to Int128 keeps the whole unsigned 64-bit range positive; a cast to a signed 64-bit
// type would turn the upper half negative.
template <class T>
RpcValue opt_int(const std::optional<T>& v) {
  return v ? RpcValue::integer(static_cast<Int128>(*v)) : RpcValue::none();
}

// --- field readers with defaults ----------------------------------------------------------------

// An int within [lo, hi] under `name`, else nothing.
std::optional<Int128> int_in(const Dict& d, std::string_view name, Int128 lo, Int128 hi) {
  const RpcValue* v = dict_get(d, name);
  if (v == nullptr) return std::nullopt;
  const Int128* i = v->as_int();
  // A wrong type and an out-of-range number give the same result as a missing key, so callers
  // apply one default to all three. Values are not clamped: 300 read with the limits 0 and 255
  // gives nothing, not 255.
  if (i == nullptr || *i < lo || *i > hi) return std::nullopt;
  return *i;
}
// The limits are held as Int128 so that the range check compares signed values of one width and is
// exact at both ends.
constexpr Int128 kU64Max = static_cast<Int128>(std::numeric_limits<std::uint64_t>::max());
constexpr Int128 kU32Max = static_cast<Int128>(std::numeric_limits<std::uint32_t>::max());

// The range check comes before the narrowing cast. Without it, -1 would wrap to
// 18446744073709551615 instead of being treated as absent.
std::optional<std::uint64_t> u64_at(const Dict& d, std::string_view name) {
  auto i = int_in(d, name, 0, kU64Max);
  if (!i) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}
std::optional<std::uint32_t> u32_at(const Dict& d, std::string_view name) {
  auto i = int_in(d, name, 0, kU32Max);
  if (!i) return std::nullopt;
  return static_cast<std::uint32_t>(*i);
}
// legacy_f64 decides which value types count as a number here; a value it turns down looks the
// same to the caller as a missing key.
std::optional<double> f64_at(const Dict& d, std::string_view name) {
  const RpcValue* v = dict_get(d, name);
  return v ? legacy_f64(*v) : std::nullopt;
}
std::optional<std::string> str_at(const Dict& d, std::string_view name) {
  const RpcValue* v = dict_get(d, name);
  if (v == nullptr || v->as_str() == nullptr) return std::nullopt;
  return *v->as_str();
}
// The lenient counterpart of dict_bytes: a missing key or a value of another type gives an empty
// optional, where dict_bytes reports an error. Use this one for optional fields and dict_bytes for
// hashes that must be present.
std::optional<Bytes> bytes_at(const Dict& d, std::string_view name) {
  const RpcValue* v = dict_get(d, name);
  if (v == nullptr || v->as_bytes() == nullptr) return std::nullopt;
  return *v->as_bytes();
}
std::optional<bool> bool_at(const Dict& d, std::string_view name) {
  const RpcValue* v = dict_get(d, name);
  if (v == nullptr || v->as_bool() == nullptr) return std::nullopt;
  return *v->as_bool();
}
// `first` when that key is present (whatever its value), else `second`.
std::string_view key_or(const Dict& d, std::string_view first, std::string_view second) {
  // Presence decides, not usability. If "rxb" holds text and "rx_bytes" holds 5, "rxb" is chosen,
  // the typed read then fails, and the caller's default applies rather than 5.
  return dict_get(d, first) != nullptr ? first : second;
}

// --- requests -----------------------------------------------------------------------------------

std::expected<RpcRequest, RpcError> decode_get(const Dict& d, const std::string& word) {
  // Shared path for the words that need a hash: it reads the hash under the given key, passes a
  // read error on unchanged, and otherwise lets make wrap the bytes in the matching alternative.
  auto with_hash = [&](std::string_view key, auto make) -> std::expected<RpcRequest, RpcError> {
    auto h = dict_bytes(d, key);
    if (!h) return std::unexpected(h.error());
    return RpcRequest(make(std::move(*h)));
  };
  if (word == "path_table") {
    // A missing, none, non-integer or out-of-range max_hops leaves the limit empty and the request
    // is still accepted. The check against 0 to 255 makes the cast to one byte lossless.
    std::optional<std::uint8_t> max_hops;
    if (auto i = int_in(d, "max_hops", 0, 255)) max_hops = static_cast<std::uint8_t>(*i);
    return RpcRequest(R::GetPathTable{max_hops});
  }
  if (word == "interface_stats") return RpcRequest(R::GetInterfaceStats{});
  if (word == "rate_table") return RpcRequest(R::GetRateTable{});
  if (word == "next_hop_if_name") return with_hash("destination_hash", [](Bytes h) { return R::GetNextHopIfName{h}; });
  if (word == "next_hop") return with_hash("destination_hash", [](Bytes h) { return R::GetNextHop{h}; });
  if (word == "first_hop_timeout")
    return with_hash("destination_hash", [](Bytes h) { return R::GetFirstHopTimeout{h}; });
  if (word == "link_count") return RpcRequest(R::GetLinkCount{});
  if (word == "packet_rssi") return with_hash("packet_hash", [](Bytes h) { return R::GetPacketRssi{h}; });
  if (word == "packet_snr") return with_hash("packet_hash", [](Bytes h) { return R::GetPacketSnr{h}; });
  if (word == "packet_q") return with_hash("packet_hash", [](Bytes h) { return R::GetPacketQ{h}; });
  if (word == "blackholed_identities") return RpcRequest(R::GetBlackholedIdentities{});
  if (word == "is_blackholed") return with_hash("identity_hash", [](Bytes h) { return R::IsBlackholed{h}; });
  // Leniency ends at the operation word: there is no default request to fall back on, so an
  // unknown word is an error that quotes it.
  return deserialization_error("unknown legacy RPC get path: " + word);
}

std::expected<RpcRequest, RpcError> decode_drop(const Dict& d, const std::string& word) {
  // Both words carry the same hash field, so it is read once and the word then picks the
  // alternative. The remaining drop words take no arguments and ignore extra keys.
  if (word == "path" || word == "all_via") {
    auto h = dict_bytes(d, "destination_hash");
    if (!h) return std::unexpected(h.error());
    if (word == "path") return RpcRequest(R::DropPath{std::move(*h)});
    return RpcRequest(R::DropAllVia{std::move(*h)});
  }
  if (word == "path_table") return RpcRequest(R::DropPathTable{});
  if (word == "recent_announces") return RpcRequest(R::DropRecentAnnounces{});
  if (word == "announce_queues") return RpcRequest(R::DropAnnounceQueues{});
  return deserialization_error("unknown legacy RPC drop path: " + word);
}

// --- rows ----------------------------------------------------------------------------------------

const Dict* row_dict(const RpcValue& v) { return v.as_dict(); }

// Reads one path table row. A usable hash is the one field that must be there; the others fall
// back to zero or empty text, and via stays empty so that "no value" can be told from a real one.
std::expected<PathTableEntry, RpcError> path_row(const RpcValue& v) {
  const Dict* d = row_dict(v);
  if (d == nullptr) return deserialization_error("expected dictionary");
  PathTableEntry e;
  auto h = dict_bytes(*d, "hash");
  if (!h) return std::unexpected(h.error());
  e.hash = std::move(*h);
  e.timestamp = f64_at(*d, "timestamp").value_or(0.0);
  e.via = bytes_at(*d, "via");
  // An out-of-range hop count falls back to 0 like a missing one, so 300 reads as 0.
  e.hops = static_cast<std::uint8_t>(int_in(*d, "hops", 0, 255).value_or(0));
  e.expires = f64_at(*d, "expires").value_or(0.0);
  e.interface = str_at(*d, "interface").value_or("");
  return e;
}

std::expected<RateTableEntry, RpcError> rate_row(const RpcValue& v) {
  const Dict* d = row_dict(v);
  if (d == nullptr) return deserialization_error("expected dictionary");
  RateTableEntry e;
  // A timestamps value that is not a list leaves the vector empty, and items that do not convert
  // are skipped. The result can therefore be shorter than the list received, and its indexes need
  // not match the sender's.
  if (const RpcValue* ts = dict_get(*d, "timestamps"); ts != nullptr && ts->as_list() != nullptr) {
    for (const auto& item : *ts->as_list())
      if (auto f = legacy_f64(item)) e.timestamps.push_back(*f);
  }
  // The hash is required: an error here discards the row along with the timestamps already
  // collected.
  auto h = dict_bytes(*d, "hash");
  if (!h) return std::unexpected(h.error());
  e.hash = std::move(*h);
  e.rate = f64_at(*d, "rate").value_or(0.0);
  e.last = f64_at(*d, "last").value_or(0.0);
  e.rate_violations = u32_at(*d, "rate_violations").value_or(0);
  e.blocked_until = f64_at(*d, "blocked_until").value_or(0.0);
  return e;
}

// Indexed by the numeric mode code and the inverse of interface_mode_code, so a new mode has to be
// added in both, and in the range check of interface_row. Slots 0 and 1 keep the index equal to
// the code.
const char* const kModeNames[] = {"Full", "Full", "PointToPoint", "AccessPoint", "Roaming", "Boundary", "Gateway",
                                  "Internal"};

// Reads one interface row and has no failure path: each field either takes a default or stays an
// empty optional. The caller has already checked that the row is a dictionary; position is the
// row's zero-based place in its list.
InterfaceStatEntry interface_row(const Dict& d, std::size_t position) {
  InterfaceStatEntry e;
  // Rows without a usable id are numbered from their place in the list, starting at 1, so the
  // third row gets 3. Nothing here compares this number with ids that other rows sent.
  e.id = u64_at(d, "id").value_or(static_cast<std::uint64_t>(position) + 1);
  e.name = str_at(d, "name").value_or("");
  // Several fields are known under two names. The first name given to key_or wins when both are
  // present; the second is tried just when the first key is absent.
  e.rx_bytes = u64_at(d, key_or(d, "rxb", "rx_bytes")).value_or(0);
  e.tx_bytes = u64_at(d, key_or(d, "txb", "tx_bytes")).value_or(0);
  e.rx_rate = u64_at(d, "rxs").value_or(0);
  e.tx_rate = u64_at(d, "txs").value_or(0);
  e.online = bool_at(d, key_or(d, "status", "online")).value_or(false);
  e.bitrate = u64_at(d, "bitrate").value_or(0);
  e.mtu = u32_at(d, "mtu").value_or(0);
  // The mode may come as text, taken as it stands, or as a number from 2 to 7, looked up by name:
  // 5 becomes "Boundary". Any other value, 1 included, leaves the mode that a new
  // InterfaceStatEntry starts with. The range check also keeps the array index in bounds.
  if (const RpcValue* m = dict_get(d, "mode")) {
    if (const auto* s = m->as_str())
      e.mode = *s;
    else if (auto code = int_in(d, "mode", 2, 7))
      e.mode = kModeNames[static_cast<std::size_t>(*code)];
  }
  // interface_value writes the role under "type", so rows encoded by this code are read through
  // the second name.
  e.role = str_at(d, key_or(d, "role", "type")).value_or("normal");
  // Kept as an optional, unlike held_announces next to it, so that an interface reporting no queue
  // differs from one whose queue is empty.
  e.announce_queue = u64_at(d, "announce_queue");
  e.held_announces = u64_at(d, "held_announces").value_or(0);
  e.incoming_announce_frequency = f64_at(d, "incoming_announce_frequency").value_or(0.0);
  e.outgoing_announce_frequency = f64_at(d, "outgoing_announce_frequency").value_or(0.0);
  e.incoming_pr_frequency = f64_at(d, "incoming_pr_frequency").value_or(0.0);
  e.outgoing_pr_frequency = f64_at(d, "outgoing_pr_frequency").value_or(0.0);
  e.burst_active = bool_at(d, "burst_active").value_or(false);
  e.burst_activated = f64_at(d, "burst_activated").value_or(0.0);
  e.pr_burst_active = bool_at(d, "pr_burst_active").value_or(false);
  e.pr_burst_activated = f64_at(d, "pr_burst_activated").value_or(0.0);
  e.clients = u64_at(d, "clients");
  e.blocked_ips = u64_at(d, "blocked_ips");
  e.announce_rate_target = f64_at(d, "announce_rate_target");
  e.announce_rate_grace = u32_at(d, "announce_rate_grace");
  e.announce_rate_penalty = f64_at(d, "announce_rate_penalty");
  e.announce_cap = f64_at(d, "announce_cap").value_or(0.0);
  e.ifac_signature = bytes_at(d, "ifac_signature");
  e.ifac_size = u64_at(d, "ifac_size");
  e.ifac_netname = str_at(d, "ifac_netname");
  e.tx_drops = u64_at(d, "tx_drops").value_or(0);
  return e;
}

// The length of the UTF-8 sequence that starts at `i`; 1 for a byte that starts none.
std::size_t utf8_sequence_at(std::string_view text, std::size_t i) {
  // The leading bits give the length: 0xC3 shifted right by 5 is 0x6, so two bytes; 0xE2 shifted
  // by 4 is 0xE, so three; 0xF0 shifted by 3 is 0x1E, so four. A continuation byte such as 0x80
  // matches none of these and counts as one.
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken byte by byte. The caller must pass an index
  // inside the text, otherwise the subtraction would wrap.
  if (n > text.size() - i) return 1;
  // Each following byte must have the form 10xxxxxx. If one does not, just the lead byte is
  // consumed, so the next call starts at the very next byte and no valid character is swallowed.
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Hex text keys of the blackhole dictionary, with the legacy protocol's error wording. Counts and
// positions are in characters, and a bad character is shown whole, as the sender wrote it.
std::expected<Bytes, std::string> hex_key(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8_sequence_at(text, i)) ++characters;
  if (characters % 2 != 0) return std::unexpected("Odd number of digits");
  auto nibble = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Empty text passes both checks and gives an empty result, not an error.
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t position = 0;
  for (std::size_t i = 0; i < text.size(); ++position) {
    const std::size_t n = utf8_sequence_at(text, i);
    // A multi-byte character can't be a hex digit, so it gets -1 without looking at its bytes.
    const int value = n == 1 ? nibble(static_cast<unsigned char>(text[i])) : -1;
    if (value < 0) {
      // Text values arrive checked as UTF-8; a stray byte from elsewhere shows as U+FFFD.
      const bool whole = n > 1 || static_cast<unsigned char>(text[i]) < 0x80;
      // A complete character is copied with all its bytes. A lone byte of 0x80 or above is not
      // valid UTF-8 by itself, and copying it would make the error text invalid too, so the
      // replacement character stands in for it.
      const std::string shown = whole ? std::string(text.substr(i, n)) : std::string("\xEF\xBF\xBD");
      return std::unexpected("Invalid character '" + shown + "' at position " + std::to_string(position));
    }
    // Even positions carry the high half and open a new byte; odd ones fill the low half. For
    // "a7", 'a' pushes 0xA0 and '7' turns it into 0xA7. An odd position follows an even one that
    // has pushed, so out.back() exists.
    if (position % 2 == 0) {
      out.push_back(static_cast<std::uint8_t>(value << 4));
    } else {
      out.back() = static_cast<std::uint8_t>(out.back() | value);
    }
    i += n;
  }
  return out;
}

// Fills the fields that both layouts of the blackhole answer share. The identity hash is left to
// parse_blackhole_list, because it is a field in one layout and the dictionary key in the other.
// All three fields are optional, so nothing here can fail.
void blackhole_fields(const Dict& d, BlackholeEntry& e) {
  e.source = bytes_at(d, "source");
  e.until = f64_at(d, "until");
  e.reason = str_at(d, "reason");
}

// --- encoding rows ------------------------------------------------------------------------------

RpcValue interface_value(const InterfaceStatEntry& e) {
  Dict d;
  // Appends without looking for an existing key, so entries keep the order of the calls below and
  // a name put twice would appear twice.
  auto put = [&](const char* k, RpcValue v) { d.push_back(RpcDictEntry{RpcDictKey::str(k), std::move(v)}); };
  auto u = [](std::uint64_t v) { return RpcValue::integer(static_cast<Int128>(v)); };
  put("id", u(e.id));
  put("name", str(e.name));
  // The entry has a single name, which is sent under both keys.
  put("short_name", str(e.name));
  put("type", str(e.role));
  put("rxb", u(e.rx_bytes));
  put("txb", u(e.tx_bytes));
  put("rxs", u(e.rx_rate));
  put("txs", u(e.tx_rate));
  put("status", RpcValue::boolean(e.online));
  // The mode leaves as a number even if it was read as text. Names that interface_mode_code does
  // not know are sent as 1.
  put("mode", u(interface_mode_code(e.mode)));
  put("bitrate", u(e.bitrate));
  put("mtu", u(e.mtu));
  put("ifac_signature", e.ifac_signature ? bin(*e.ifac_signature) : RpcValue::none());
  put("ifac_size", opt_int(e.ifac_size));
  put("ifac_netname", e.ifac_netname ? str(*e.ifac_netname) : RpcValue::none());
  put("announce_queue", opt_int(e.announce_queue));
  put("held_announces", u(e.held_announces));
  put("incoming_announce_frequency", RpcValue::real(e.incoming_announce_frequency));
  put("outgoing_announce_frequency", RpcValue::real(e.outgoing_announce_frequency));
  put("incoming_pr_frequency", RpcValue::real(e.incoming_pr_frequency));
  put("outgoing_pr_frequency", RpcValue::real(e.outgoing_pr_frequency));
  put("burst_active", RpcValue::boolean(e.burst_active));
  put("burst_activated", RpcValue::real(e.burst_activated));
  put("pr_burst_active", RpcValue::boolean(e.pr_burst_active));
  put("pr_burst_activated", RpcValue::real(e.pr_burst_activated));
  put("clients", opt_int(e.clients));
  put("tx_drops", u(e.tx_drops));
  // Unlike the other optionals above, which are sent as none when empty, this key is left out
  // altogether. interface_row reads both forms as an empty optional.
  if (e.blocked_ips) put("blocked_ips", u(*e.blocked_ips));
  return RpcValue::dict(std::move(d));
}

// --- diagnostic text ----------------------------------------------------------------------------

std::string fmt_f(double d) {
  // Seventeen significant digits are enough to tell any two doubles apart, at the price of output
  // such as 0.10000000000000001 for 0.1. The longest result of this format is far shorter than the
  // buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}
std::string fmt(const Bytes& b) { return platform::hex::encode(b); }
// Adds quotes around the text and copies its content unchanged; quotes or line breaks inside are
// not escaped, so the output is for reading, not for parsing.
std::string fmt(const std::string& s) { return "\"" + s + "\""; }
// This overload is preferred to the integral template below, which also accepts bool and would
// print 1 or 0.
std::string fmt(bool b) { return b ? "true" : "false"; }
std::string fmt(double d) { return fmt_f(d); }
// One-byte integers such as the hop count are promoted by std::to_string, so 7 prints as the digit
// 7 and not as a control character.
template <class T>
  requires std::is_integral_v<T>
std::string fmt(T v) {
  return std::to_string(v);
}
// Prints Some(3) or None. The overloads for built-in types must stay above this template: they are
// not found through a namespace of their argument, so just those already declared here are
// considered.
template <class T>
std::string fmt(const std::optional<T>& v) {
  return v ? "Some(" + fmt(*v) + ")" : "None";
}
std::string fmt(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + fmt_f(v[i]);
  return out + "]";
}

// Builds text of the form Name { a: 1, b: 2 } through chained calls. Fields appear in call order,
// and done must come last because it adds the closing brace to the returned string.
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  template <class T>
  Fields& f(std::string_view name, const T& v) {
    // The first field opens the brace and later ones add a comma. The value's text comes from the
    // fmt overload for its type, so a field of a new type needs one declared above.
    out_ += (first_ ? " { " : ", ") + std::string(name) + ": " + fmt(v);
    first_ = false;
    return *this;
  }
  // With no fields added no brace was opened, so the bare name is returned. The stored text itself
  // is not changed.
  std::string done() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  // True until a field is added; it picks the separator and tells done whether there is a brace to
  // close.
  bool first_ = true;
};

// Formats a whole table as Name([row, row]), using the to_string overload of the row type. An
// empty table gives Name([]).
template <class T>
std::string rows(std::string_view name, const std::vector<T>& rs) {
  std::string out = std::string(name) + "([";
  for (std::size_t i = 0; i < rs.size(); ++i) out += (i ? ", " : "") + to_string(rs[i]);
  return out + "])";
}

}  // namespace

// Maps a mode name to its wire number, with exact, case-sensitive matching. "Access" is a second
// spelling for 3, which kModeNames turns back into "AccessPoint", so that spelling does not
// survive a round trip. Everything else, "Full" included, gives 1.
std::uint8_t interface_mode_code(std::string_view mode) {
  if (mode == "PointToPoint") return 2;
  if (mode == "AccessPoint" || mode == "Access") return 3;
  if (mode == "Roaming") return 4;
  if (mode == "Boundary") return 5;
  if (mode == "Gateway") return 6;
  if (mode == "Internal") return 7;
  return 1;
}

std::string_view RpcRequest::name() const {
  // Indexed by the variant's alternative number, so the order must match the declaration of
  // Variant exactly. An alternative inserted in the middle without a name here would shift the
  // later names without a compile error.
  static constexpr std::string_view kNames[] = {
      "GetPathTable",       "GetInterfaceStats",     "GetRateTable",         "GetNextHopIfName",
      "GetNextHop",         "RequestPath",           "GetFirstHopTimeout",   "GetLinkCount",
      "GetPacketRssi",      "GetPacketSnr",          "GetPacketQ",           "GetBlackholedIdentities",
      "IsBlackholed",       "DropPath",              "DropAllVia",           "DropPathTable",
      "DropRecentAnnounces", "DropAnnounceQueues",   "BlackholeIdentity",    "UnblackholeIdentity",
      "DestinationDataUsed", "DestinationDataRetain", "IdentityDataRetain",  "DestinationDataUnretain"};
  return kNames[v_.index()];
}

// Builds the one-entry dictionary used by the get requests that carry no further argument.
RpcValue legacy_get(std::string_view word) { return RpcValue::dict({{"get", str(std::string(word))}}); }

RpcValue request_value(const RpcRequest& request) {
  // One overload per alternative and no catch-all, so a new request type does not compile until
  // its dictionary is defined here. decode_request has no such check and must be extended by hand
  // with the same keys and words.
  struct V {
    RpcValue get(const char* word, const char* key, const Bytes& h) const {
      return RpcValue::dict({{"get", str(word)}, {key, bin(h)}});
    }
    // Like get, but the operation key is a parameter too: DropPath gives "drop" with the word
    // "path" plus the hash under "destination_hash".
    RpcValue op(const char* op, const char* word, const char* key, const Bytes& h) const {
      return RpcValue::dict({{op, str(word)}, {key, bin(h)}});
    }
    RpcValue operator()(const R::GetPathTable& r) const {
      // Without a limit max_hops is still sent, as none, which decode_get reads back as an empty
      // limit.
      return RpcValue::dict({{"get", str("path_table")}, {"max_hops", opt_int(r.max_hops)}});
    }
    RpcValue operator()(const R::GetInterfaceStats&) const { return legacy_get("interface_stats"); }
    RpcValue operator()(const R::GetRateTable&) const { return legacy_get("rate_table"); }
    RpcValue operator()(const R::GetNextHopIfName& r) const {
      return get("next_hop_if_name", "destination_hash", r.destination_hash);
    }
    RpcValue operator()(const R::GetNextHop& r) const { return get("next_hop", "destination_hash", r.destination_hash); }
    RpcValue operator()(const R::RequestPath& r) const {
      return RpcValue::dict(
          {{"request", str("path")}, {"destination_hash", bin(r.destination_hash)}, {"timeout", opt_float(r.timeout)}});
    }
    RpcValue operator()(const R::GetFirstHopTimeout& r) const {
      return get("first_hop_timeout", "destination_hash", r.destination_hash);
    }
    RpcValue operator()(const R::GetLinkCount&) const { return legacy_get("link_count"); }
    RpcValue operator()(const R::GetPacketRssi& r) const { return get("packet_rssi", "packet_hash", r.packet_hash); }
    RpcValue operator()(const R::GetPacketSnr& r) const { return get("packet_snr", "packet_hash", r.packet_hash); }
    RpcValue operator()(const R::GetPacketQ& r) const { return get("packet_q", "packet_hash", r.packet_hash); }
    RpcValue operator()(const R::GetBlackholedIdentities&) const { return legacy_get("blackholed_identities"); }
    RpcValue operator()(const R::IsBlackholed& r) const { return get("is_blackholed", "identity_hash", r.identity_hash); }
    RpcValue operator()(const R::DropPath& r) const { return op("drop", "path", "destination_hash", r.destination_hash); }
    RpcValue operator()(const R::DropAllVia& r) const {
      return op("drop", "all_via", "destination_hash", r.destination_hash);
    }
    RpcValue operator()(const R::DropPathTable&) const { return RpcValue::dict({{"drop", str("path_table")}}); }
    RpcValue operator()(const R::DropRecentAnnounces&) const {
      return RpcValue::dict({{"drop", str("recent_announces")}});
    }
    RpcValue operator()(const R::DropAnnounceQueues&) const {
      return RpcValue::dict({{"drop", str("announce_queues")}});
    }
    // Here the operation key holds the hash itself instead of a word. decode_request relies on
    // this and tests these two keys for bytes, not text.
    RpcValue operator()(const R::BlackholeIdentity& r) const {
      return RpcValue::dict({{"blackhole_identity", bin(r.identity_hash)},
                             {"until", opt_float(r.until)},
                             {"reason", r.reason ? str(*r.reason) : RpcValue::none()}});
    }
    RpcValue operator()(const R::UnblackholeIdentity& r) const {
      return RpcValue::dict({{"unblackhole_identity", bin(r.identity_hash)}});
    }
    RpcValue operator()(const R::DestinationDataUsed& r) const {
      return op("destination_data", "used", "destination_hash", r.destination_hash);
    }
    RpcValue operator()(const R::DestinationDataRetain& r) const {
      return op("destination_data", "retain", "destination_hash", r.destination_hash);
    }
    RpcValue operator()(const R::IdentityDataRetain& r) const {
      return op("identity_data", "retain", "identity_hash", r.identity_hash);
    }
    RpcValue operator()(const R::DestinationDataUnretain& r) const {
      return op("destination_data", "unretain", "destination_hash", r.destination_hash);
    }
  };
  return std::visit(V{}, request.variant());
}

std::expected<Bytes, RpcError> encode_request(const RpcRequest& request) {
  Bytes out;
  // On failure the partly filled buffer is dropped and just the error is returned.
  if (auto r = encode_msgpack_value(request_value(request), out); !r) return std::unexpected(r.error());
  return out;
}

// Inverse of request_value. Failing to decode, decoding to something other than a dictionary, and
// naming no known operation are all errors.
std::expected<RpcRequest, RpcError> decode_request(ByteSpan payload) {
  std::size_t cursor = 0;
  auto value = decode_msgpack_value(payload, cursor, 0);
  if (!value) return std::unexpected(value.error());
  const Dict* d = value->as_dict();
  if (d == nullptr) return deserialization_error("expected dictionary");

  // The first operation key with a text value decides, so a dictionary with both "get" and "drop"
  // is a get. A "get" whose value is not text counts as absent and the search moves on to the next
  // key.
  if (auto word = str_at(*d, "get")) return decode_get(*d, *word);
  if (auto word = str_at(*d, "drop")) return decode_drop(*d, *word);
  if (auto word = str_at(*d, "request")) {
    if (*word != "path") return deserialization_error("unknown legacy RPC request path: " + *word);
    auto h = dict_bytes(*d, "destination_hash");
    if (!h) return std::unexpected(h.error());
    // A timeout that is missing or does not convert is left empty; it does not reject the request.
    return RpcRequest(R::RequestPath{std::move(*h), f64_at(*d, "timeout")});
  }
  // A value that is not bytes is not reported as a bad hash: the key is passed over, and unless a
  // later key matches, the request ends in the "no known operation" error.
  if (auto h = bytes_at(*d, "blackhole_identity"))
    return RpcRequest(R::BlackholeIdentity{std::move(*h), f64_at(*d, "until"), str_at(*d, "reason")});
  if (auto h = bytes_at(*d, "unblackhole_identity")) return RpcRequest(R::UnblackholeIdentity{std::move(*h)});
  if (auto word = str_at(*d, "destination_data")) {
    // The hash is read before the word is checked, so an unknown operation that also lacks its
    // hash is reported as a hash error. Each branch returns, so the hash is moved from at most
    // once.
    auto h = dict_bytes(*d, "destination_hash");
    if (!h) return std::unexpected(h.error());
    if (*word == "used") return RpcRequest(R::DestinationDataUsed{std::move(*h)});
    if (*word == "retain") return RpcRequest(R::DestinationDataRetain{std::move(*h)});
    if (*word == "unretain") return RpcRequest(R::DestinationDataUnretain{std::move(*h)});
    return deserialization_error("unknown legacy RPC destination_data operation: " + *word);
  }
  if (auto word = str_at(*d, "identity_data")) {
    auto h = dict_bytes(*d, "identity_hash");
    if (!h) return std::unexpected(h.error());
    if (*word == "retain") return RpcRequest(R::IdentityDataRetain{std::move(*h)});
    return deserialization_error("unknown legacy RPC identity_data operation: " + *word);
  }
  return deserialization_error("legacy RPC request dictionary has no known operation");
}

std::expected<RpcValue, RpcError> response_value(const RpcResponse& response) {
  using P = RpcResponse;
  // One overload per kind of answer. Tables become lists of dictionaries, apart from the blackhole
  // list, and single results become the bare value with nothing naming their kind, which is why
  // decoding needs the request.
  struct V {
    std::expected<RpcValue, RpcError> operator()(const P::PathTable& t) const {
      RpcValue::List out;
      out.reserve(t.rows.size());
      for (const auto& e : t.rows)
        out.push_back(RpcValue::dict({{"hash", bin(e.hash)},
                                      {"timestamp", RpcValue::real(e.timestamp)},
                                      {"via", e.via ? bin(*e.via) : RpcValue::none()},
                                      {"hops", RpcValue::integer(e.hops)},
                                      {"expires", RpcValue::real(e.expires)},
                                      {"interface", str(e.interface)}}));
      return RpcValue::list(std::move(out));
    }
    std::expected<RpcValue, RpcError> operator()(const P::InterfaceStats& t) const {
      RpcValue::List rows;
      rows.reserve(t.rows.size());
      // Totals are summed from the rows on each call. Two interfaces with 10 and 20 received bytes
      // give a top-level "rxb" of 30.
      std::uint64_t rxb = 0, txb = 0, rxs = 0, txs = 0;  // wrap on overflow
      for (const auto& e : t.rows) {
        rows.push_back(interface_value(e));
        rxb += e.rx_bytes;
        txb += e.tx_bytes;
        rxs += e.rx_rate;
        txs += e.tx_rate;
      }
      // The totals reuse the key names of the rows, one level up. parse_interface_stats reads just
      // "interfaces", so the totals and the none under "rss" are dropped when this code decodes
      // the answer.
      return RpcValue::dict({{"interfaces", RpcValue::list(std::move(rows))},
                             {"rxb", RpcValue::integer(rxb)},
                             {"txb", RpcValue::integer(txb)},
                             {"rxs", RpcValue::integer(rxs)},
                             {"txs", RpcValue::integer(txs)},
                             {"rss", RpcValue::none()}});
    }
    std::expected<RpcValue, RpcError> operator()(const P::RateTable& t) const {
      RpcValue::List out;
      out.reserve(t.rows.size());
      for (const auto& e : t.rows) {
        RpcValue::List ts;
        for (double d : e.timestamps) ts.push_back(RpcValue::real(d));
        out.push_back(RpcValue::dict({{"hash", bin(e.hash)},
                                      {"rate", RpcValue::real(e.rate)},
                                      {"last", RpcValue::real(e.last)},
                                      {"rate_violations", RpcValue::integer(e.rate_violations)},
                                      {"blocked_until", RpcValue::real(e.blocked_until)},
                                      {"timestamps", RpcValue::list(std::move(ts))}}));
      }
      return RpcValue::list(std::move(out));
    }
    std::expected<RpcValue, RpcError> operator()(const P::StringResult& r) const {
      return r.value ? str(*r.value) : RpcValue::none();
    }
    std::expected<RpcValue, RpcError> operator()(const P::HashResult& r) const {
      return r.value ? bin(*r.value) : RpcValue::none();
    }
    std::expected<RpcValue, RpcError> operator()(const P::FloatResult& r) const { return opt_float(r.value); }
    std::expected<RpcValue, RpcError> operator()(const P::IntResult& r) const { return RpcValue::integer(r.value); }
    std::expected<RpcValue, RpcError> operator()(const P::BoolResult& r) const { return RpcValue::boolean(r.value); }
    std::expected<RpcValue, RpcError> operator()(const P::BlackholeList& t) const {
      // Sent as a dictionary keyed by the raw identity hash, not as a list of rows. An entry
      // without a source is given its own identity hash as source, so after a round trip that
      // field is filled where it had been empty.
      Dict out;
      out.reserve(t.rows.size());
      for (const auto& e : t.rows)
        out.push_back(RpcDictEntry{RpcDictKey::bytes(e.identity_hash),
                                   RpcValue::dict({{"source", bin(e.source.value_or(e.identity_hash))},
                                                   {"until", opt_float(e.until)},
                                                   {"reason", e.reason ? str(*e.reason) : RpcValue::none()}})});
      return RpcValue::dict(std::move(out));
    }
    std::expected<RpcValue, RpcError> operator()(const P::Ok&) const { return RpcValue::boolean(true); }
    // The "error" key is the marker that decode_response_for_request looks for before it tries the
    // layout the request calls for.
    std::expected<RpcValue, RpcError> operator()(const P::Error& e) const {
      return RpcValue::dict({{"error", str(e.text)}});
    }
  };
  return std::visit(V{}, response.variant());
}

// Runs in two steps, typed answer to value and value to bytes; an error from either one is
// returned and no partial bytes get out.
std::expected<Bytes, RpcError> encode_response(const RpcResponse& response) {
  auto v = response_value(response);
  if (!v) return std::unexpected(v.error());
  Bytes out;
  if (auto r = encode_msgpack_value(*v, out); !r) return std::unexpected(r.error());
  return out;
}

// All or nothing: the first row that path_row rejects fails the whole table, so a caller does not
// get a shortened one. An empty list is a valid, empty table.
std::expected<std::vector<PathTableEntry>, RpcError> parse_path_table(const RpcValue& v) {
  const auto* list = v.as_list();
  if (list == nullptr) return deserialization_error("expected path table list");
  std::vector<PathTableEntry> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto row = path_row(item);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Follows the same rule as parse_path_table: row order is kept and a single bad row fails the
// call.
std::expected<std::vector<RateTableEntry>, RpcError> parse_rate_table(const RpcValue& v) {
  const auto* list = v.as_list();
  if (list == nullptr) return deserialization_error("expected rate table list");
  std::vector<RateTableEntry> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto row = rate_row(item);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

// Accepts a bare list of rows or a dictionary holding that list under "interfaces". list ends up
// pointing into v in both cases, so v has to outlive the loop.
std::expected<std::vector<InterfaceStatEntry>, RpcError> parse_interface_stats(const RpcValue& v) {
  const RpcValue::List* list = v.as_list();
  if (list == nullptr) {
    const Dict* d = v.as_dict();
    if (d == nullptr) return deserialization_error("expected interface stats dictionary");
    const RpcValue* inner = dict_get(*d, "interfaces");
    // A dictionary without a usable list counts as "no interfaces" and gives an empty result,
    // whereas a value that is neither list nor dictionary is an error.
    if (inner == nullptr || inner->as_list() == nullptr) return std::vector<InterfaceStatEntry>{};
    list = inner->as_list();
  }
  std::vector<InterfaceStatEntry> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Dict* row = (*list)[i].as_dict();
    if (row == nullptr) return deserialization_error("expected dictionary");
    // The index is handed on so that a row without an id can be numbered from its place.
    out.push_back(interface_row(*row, i));
  }
  return out;
}

// Accepts two layouts: a list whose rows carry "identity_hash", and a dictionary keyed by the
// hash, which is the one response_value writes. Rows keep the order received, and repeated hashes
// are not merged here.
std::expected<std::vector<BlackholeEntry>, RpcError> parse_blackhole_list(const RpcValue& v) {
  std::vector<BlackholeEntry> out;
  if (const auto* list = v.as_list()) {
    out.reserve(list->size());
    for (const auto& item : *list) {
      const Dict* d = item.as_dict();
      if (d == nullptr) return deserialization_error("expected dictionary");
      BlackholeEntry e;
      auto h = dict_bytes(*d, "identity_hash");
      if (!h) return std::unexpected(h.error());
      e.identity_hash = std::move(*h);
      blackhole_fields(*d, e);
      out.push_back(std::move(e));
    }
    return out;
  }
  if (const Dict* dict = v.as_dict()) {
    out.reserve(dict->size());
    for (const auto& [key, value] : *dict) {
      BlackholeEntry e;
      // Keys may be hex text or raw bytes; both end up as bytes in identity_hash. A malformed text
      // key fails the whole call, with the reason from hex_key appended.
      if (const auto* text = key.as_str()) {
        auto h = hex_key(*text);
        if (!h) return deserialization_error("invalid blackhole identity hash key: " + h.error());
        e.identity_hash = std::move(*h);
      } else {
        // Taken as raw bytes once text has been ruled out; std::get throws if the key holds
        // anything else, so a further key type would need its own branch.
        e.identity_hash = std::get<Bytes>(key.v);
      }
      const Dict* d = value.as_dict();
      if (d == nullptr) return deserialization_error("expected dictionary");
      blackhole_fields(*d, e);
      out.push_back(std::move(e));
    }
    return out;
  }
  return deserialization_error("expected blackhole list or dictionary");
}

// Interprets a dictionary without knowing the request. An "interfaces" key makes it an interface
// answer, even when "error" is present as well; any other dictionary becomes an Error.
std::expected<RpcResponse, RpcError> legacy_value_to_response(const RpcValue& v) {
  const Dict* d = v.as_dict();
  if (d == nullptr) return deserialization_error("expected dictionary");
  if (dict_get(*d, "interfaces") != nullptr) {
    auto rows = parse_interface_stats(v);
    if (!rows) return std::unexpected(rows.error());
    return RpcResponse(RpcResponse::InterfaceStats{std::move(*rows)});
  }
  // The fallback text covers both a missing "error" key and one whose value is not text, so an
  // Error is produced either way.
  return RpcResponse(RpcResponse::Error{str_at(*d, "error").value_or("RPC error")});
}

std::expected<RpcResponse, RpcError> decode_response_for_request(ByteSpan payload, const RpcRequest& request) {
  using P = RpcResponse;
  std::size_t cursor = 0;
  auto decoded = decode_msgpack_value(payload, cursor, 0);
  if (!decoded) return std::unexpected(decoded.error());
  const RpcValue& v = *decoded;
  // Errors are caught before the request is looked at, since any request can be answered with one.
  // Left to the parsers below, an error dictionary would read as an empty interface list, or as Ok
  // for the requests that ignore their answer.
  if (const Dict* d = v.as_dict(); d != nullptr && dict_get(*d, "error") != nullptr) return legacy_value_to_response(v);

  // None is a valid answer meaning "no value" and gives an empty FloatResult; a value that
  // legacy_f64 turns down is an error rather than being treated as empty.
  auto optional_float = [&]() -> std::expected<RpcResponse, RpcError> {
    if (v.is_none()) return P(P::FloatResult{});
    if (auto f = legacy_f64(v)) return P(P::FloatResult{*f});
    return deserialization_error("expected optional float");
  };
  // None has no special case here, unlike in the other two helpers; legacy_required_int alone
  // decides what is accepted.
  auto int_result = [&]() -> std::expected<RpcResponse, RpcError> {
    auto i = legacy_required_int(v);
    if (!i) return std::unexpected(i.error());
    return P(P::IntResult{*i});
  };
  // Accepts none as false, a boolean as it is, and an integer as true unless it is 0, so 3 gives
  // true. The type test before the conversion means that legacy_required_int sees nothing but
  // integers here.
  auto bool_result = [&]() -> std::expected<RpcResponse, RpcError> {
    if (v.is_none()) return P(P::BoolResult{false});
    if (const bool* b = v.as_bool()) return P(P::BoolResult{*b});
    if (v.as_int() == nullptr) return deserialization_error("expected integer");
    auto i = legacy_required_int(v);
    if (!i) return std::unexpected(i.error());
    return P(P::BoolResult{*i != 0});
  };

  // A local struct can't use the enclosing function's variables directly, so the value and the
  // three helpers are passed in as references. They stay valid because the object lives just for
  // the std::visit call. As in request_value, a new request type does not compile until it has an
  // overload.
  struct Pick {
    const RpcValue& v;
    decltype(optional_float)& f;
    decltype(int_result)& i;
    decltype(bool_result)& b;
    std::expected<RpcResponse, RpcError> operator()(const R::GetPathTable&) const {
      auto rows = parse_path_table(v);
      if (!rows) return std::unexpected(rows.error());
      return P(P::PathTable{std::move(*rows)});
    }
    std::expected<RpcResponse, RpcError> operator()(const R::GetInterfaceStats&) const {
      auto rows = parse_interface_stats(v);
      if (!rows) return std::unexpected(rows.error());
      return P(P::InterfaceStats{std::move(*rows)});
    }
    std::expected<RpcResponse, RpcError> operator()(const R::GetRateTable&) const {
      auto rows = parse_rate_table(v);
      if (!rows) return std::unexpected(rows.error());
      return P(P::RateTable{std::move(*rows)});
    }
    std::expected<RpcResponse, RpcError> operator()(const R::GetNextHopIfName&) const {
      // None means there is no name to report and gives an empty result, which differs from an
      // empty string. GetNextHop treats its bytes the same way.
      if (v.is_none()) return P(P::StringResult{});
      if (const auto* s = v.as_str()) return P(P::StringResult{*s});
      return deserialization_error("expected optional string");
    }
    std::expected<RpcResponse, RpcError> operator()(const R::GetNextHop&) const {
      if (v.is_none()) return P(P::HashResult{});
      if (const auto* h = v.as_bytes()) return P(P::HashResult{*h});
      return deserialization_error("expected optional bytes");
    }
    std::expected<RpcResponse, RpcError> operator()(const R::GetFirstHopTimeout&) const { return f(); }
    std::expected<RpcResponse, RpcError> operator()(const R::GetPacketRssi&) const { return f(); }
    std::expected<RpcResponse, RpcError> operator()(const R::GetPacketSnr&) const { return f(); }
    std::expected<RpcResponse, RpcError> operator()(const R::GetPacketQ&) const { return f(); }
    std::expected<RpcResponse, RpcError> operator()(const R::GetLinkCount&) const { return i(); }
    std::expected<RpcResponse, RpcError> operator()(const R::DropAllVia&) const { return i(); }
    std::expected<RpcResponse, RpcError> operator()(const R::DropPathTable&) const { return i(); }
    std::expected<RpcResponse, RpcError> operator()(const R::DropRecentAnnounces&) const { return i(); }
    std::expected<RpcResponse, RpcError> operator()(const R::RequestPath&) const { return b(); }
    std::expected<RpcResponse, RpcError> operator()(const R::IsBlackholed&) const { return b(); }
    std::expected<RpcResponse, RpcError> operator()(const R::DestinationDataUsed&) const { return b(); }
    std::expected<RpcResponse, RpcError> operator()(const R::DestinationDataRetain&) const { return b(); }
    std::expected<RpcResponse, RpcError> operator()(const R::IdentityDataRetain&) const { return b(); }
    std::expected<RpcResponse, RpcError> operator()(const R::DestinationDataUnretain&) const { return b(); }
    std::expected<RpcResponse, RpcError> operator()(const R::GetBlackholedIdentities&) const {
      auto rows = parse_blackhole_list(v);
      if (!rows) return std::unexpected(rows.error());
      return P(P::BlackholeList{std::move(*rows)});
    }
    // For these four requests the content of the answer is not examined: once it has decoded and
    // carries no "error" key, even false gives Ok.
    std::expected<RpcResponse, RpcError> operator()(const R::DropPath&) const { return P(P::Ok{}); }
    std::expected<RpcResponse, RpcError> operator()(const R::DropAnnounceQueues&) const { return P(P::Ok{}); }
    std::expected<RpcResponse, RpcError> operator()(const R::BlackholeIdentity&) const { return P(P::Ok{}); }
    std::expected<RpcResponse, RpcError> operator()(const R::UnblackholeIdentity&) const { return P(P::Ok{}); }
  };
  // The initializers follow the member order of Pick: value, float, integer, boolean.
  return std::visit(Pick{v, optional_float, int_result, bool_result}, request.variant());
}

// --- diagnostic text ----------------------------------------------------------------------------

std::string to_string(const PathTableEntry& e) {
  // Prints the decoded values, so a field that fell back to its default while parsing looks the
  // same as one that was sent with that value.
  return Fields("PathTableEntry")
      .f("hash", e.hash)
      .f("timestamp", e.timestamp)
      .f("via", e.via)
      .f("hops", e.hops)
      .f("expires", e.expires)
      .f("interface", e.interface)
      .done();
}

// The timestamps come last, in the text as in the encoded row, since the list can be long.
std::string to_string(const RateTableEntry& e) {
  return Fields("RateTableEntry")
      .f("hash", e.hash)
      .f("rate", e.rate)
      .f("last", e.last)
      .f("rate_violations", e.rate_violations)
      .f("blocked_until", e.blocked_until)
      .f("timestamps", e.timestamps)
      .done();
}

// Shows an absent source as None, whereas the encoded form replaces it with the identity hash.
std::string to_string(const BlackholeEntry& e) {
  return Fields("BlackholeEntry")
      .f("identity_hash", e.identity_hash)
      .f("source", e.source)
      .f("until", e.until)
      .f("reason", e.reason)
      .done();
}

// Uses the struct's field names, not the wire keys: "rxb" appears as rx_bytes and "type" as role.
// The mode is shown as its stored name, not as the number that is sent.
std::string to_string(const InterfaceStatEntry& e) {
  return Fields("InterfaceStatEntry")
      .f("id", e.id)
      .f("name", e.name)
      .f("rx_bytes", e.rx_bytes)
      .f("tx_bytes", e.tx_bytes)
      .f("rx_rate", e.rx_rate)
      .f("tx_rate", e.tx_rate)
      .f("online", e.online)
      .f("bitrate", e.bitrate)
      .f("mtu", e.mtu)
      .f("mode", e.mode)
      .f("role", e.role)
      .f("announce_queue", e.announce_queue)
      .f("held_announces", e.held_announces)
      .f("incoming_announce_frequency", e.incoming_announce_frequency)
      .f("outgoing_announce_frequency", e.outgoing_announce_frequency)
      .f("incoming_pr_frequency", e.incoming_pr_frequency)
      .f("outgoing_pr_frequency", e.outgoing_pr_frequency)
      .f("burst_active", e.burst_active)
      .f("burst_activated", e.burst_activated)
      .f("pr_burst_active", e.pr_burst_active)
      .f("pr_burst_activated", e.pr_burst_activated)
      .f("clients", e.clients)
      .f("blocked_ips", e.blocked_ips)
      .f("announce_rate_target", e.announce_rate_target)
      .f("announce_rate_grace", e.announce_rate_grace)
      .f("announce_rate_penalty", e.announce_rate_penalty)
      .f("announce_cap", e.announce_cap)
      .f("ifac_signature", e.ifac_signature)
      .f("ifac_size", e.ifac_size)
      .f("ifac_netname", e.ifac_netname)
      .f("tx_drops", e.tx_drops)
      .done();
}

std::string to_string(const RpcResponse& r) {
  using P = RpcResponse;
  // Tables go through rows and single results through fmt, so an optional result shows its state:
  // HashResult(None), or StringResult(Some("eth0")).
  struct V {
    std::string operator()(const P::PathTable& t) const { return rows("PathTable", t.rows); }
    std::string operator()(const P::InterfaceStats& t) const { return rows("InterfaceStats", t.rows); }
    std::string operator()(const P::RateTable& t) const { return rows("RateTable", t.rows); }
    std::string operator()(const P::StringResult& x) const { return "StringResult(" + fmt(x.value) + ")"; }
    std::string operator()(const P::HashResult& x) const { return "HashResult(" + fmt(x.value) + ")"; }
    std::string operator()(const P::FloatResult& x) const { return "FloatResult(" + fmt(x.value) + ")"; }
    std::string operator()(const P::IntResult& x) const { return "IntResult(" + fmt(x.value) + ")"; }
    std::string operator()(const P::BoolResult& x) const { return "BoolResult(" + fmt(x.value) + ")"; }
    std::string operator()(const P::BlackholeList& t) const { return rows("BlackholeList", t.rows); }
    std::string operator()(const P::Ok&) const { return "Ok"; }
    std::string operator()(const P::Error& x) const { return "Error(" + fmt(x.text) + ")"; }
  };
  return std::visit(V{}, r.variant());
}

// Prints the dictionary form after the name, so the text shows the keys and words as they would be
// sent, including the optional fields sent as none.
std::string to_string(const RpcRequest& r) { return std::string(r.name()) + " " + to_string(request_value(r)); }

}  // namespace cvn::rpc
