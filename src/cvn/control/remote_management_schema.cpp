// The remote management answers written as MessagePack maps with their keys in a fixed order:
// shortest unsigned integers, 64-bit floats, bin for bytes, str for text.
#include "cvn/control/remote_management_schema.hpp"

#include "cvn/platform/utf8.hpp"

#include <algorithm>

namespace cvn::control::remote_management_schema {

using platform::msgpack::Writer;

namespace {

// Turns request bytes into small request records and answer records into MessagePack bytes.
// Decoding is lenient: a status request falls back to its defaults, and a path request fails only
// when it has no usable command. On the way out, the encode functions write an outer array header
// and call the write overloads, which append to the same Writer. Map headers come before their
// entries, so the announced number of keys must match exactly what follows; a wrong count would
// make a reader misread everything after it. Adding a key therefore means changing the count too.
std::uint32_t rm_schema_present(std::initializer_list<bool> flags) {
  std::uint32_t n = 0;
  for (const bool f : flags) n += f ? 1u : 0u;
  return n;
}

// Dereferences without a test, so callers check the value first, before they write its key.
void rm_schema_bin(Writer& out, const std::optional<Bytes>& value) { out.bin(*value); }

// The request data as one value, bounded by its own length and the nesting limit.
std::optional<platform::msgpack::Value> rm_decode_request(ByteSpan data) {
  auto decoded = platform::msgpack::decode(
      data, platform::msgpack::Limits{.max_bytes = data.size(), .max_depth = kRequestDepthLimit});
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// A bin, or a str by its raw bytes, of exactly 16 bytes.
std::optional<std::array<std::uint8_t, 16>> rm_destination_filter(const platform::msgpack::Value& v) {
  ByteSpan bytes;
  if (auto bin = v.as_bin()) {
    bytes = *bin;
  } else if (auto str = v.as_str()) {
    bytes = ByteSpan(reinterpret_cast<const std::uint8_t*>(str->data()), str->size());
  } else {
    return std::nullopt;
  }
  // Sizes such as 15 or 17 bytes yield no filter at all; nothing is padded or cut.
  if (bytes.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

// Only the first item of an array counts: [true] asks for the link count, while [false], an empty
// array, a value that is not an array or undecodable data do not.
StatusRequest decode_status_request(ByteSpan data) {
  StatusRequest request;
  if (auto value = rm_decode_request(data)) {
    const auto* items = value->as_array();
    request.want_link_count =
        items != nullptr && !items->empty() && items->front().as_bool() == std::optional<bool>(true);
  }
  return request;
}

std::optional<PathRequest> decode_path_request(ByteSpan data) {
  auto value = rm_decode_request(data);
  if (!value) return std::nullopt;
  const auto* items = value->as_array();
  if (items == nullptr || items->empty()) return std::nullopt;
  const auto command = items->front().as_str();
  // The text is checked before it is copied, so the command handed on is valid UTF-8. The copy is
  // needed because the decoded value is gone once this function returns.
  if (!command || !platform::utf8::valid(*command)) return std::nullopt;
  PathRequest request;
  request.command = std::string(*command);
  // An item that is no 16-byte destination leaves the filter empty, and handle_path then returns
  // rows for every destination.
  if (items->size() > 1) request.filter = rm_destination_filter((*items)[1]);
  if (items->size() > 2) {
    // Only the low byte is kept: a limit of 10 stays 10, while 300 becomes 44 (300 - 256). An item
    // that is not an unsigned integer sets no limit.
    if (auto limit = (*items)[2].as_u64()) request.max_hops = static_cast<std::uint8_t>(*limit & 0xFF);
  }
  return request;
}

// Writes nil for a missing value, for maps whose key is present in either case and whose size is
// fixed.
void bytes_opt(Writer& out, const std::optional<ByteSpan>& value) {
  if (value) {
    out.bin(*value);
  } else {
    out.nil();
  }
}

void write(Writer& out, const InterfaceStats& s) {
  // Eighteen keys are written unconditionally and up to eight more when their field is set: a row
  // with just a bitrate and a client count announces 20. Each flag here must match one of the
  // conditional writes below.
  const std::uint32_t keys =
      18 + rm_schema_present({s.hash.has_value(), s.bitrate.has_value(), s.announce_queue.has_value(),
                              s.clients.has_value(), s.blocked_ips.has_value(), s.ifac_signature.has_value(),
                              s.ifac_size.has_value(), s.ifac_netname.has_value()});
  out.map_header(keys);
  out.str("name").str(s.name);
  out.str("short_name").str(s.short_name);
  if (s.hash) rm_schema_bin(out.str("hash"), s.hash);
  out.str("type").str(s.type);
  out.str("rxb").uint64(s.rxb);
  out.str("txb").uint64(s.txb);
  out.str("incoming_announce_frequency").f64(s.incoming_announce_frequency);
  out.str("outgoing_announce_frequency").f64(s.outgoing_announce_frequency);
  out.str("incoming_pr_frequency").f64(s.incoming_pr_frequency);
  out.str("outgoing_pr_frequency").f64(s.outgoing_pr_frequency);
  out.str("held_announces").uint64(s.held_announces);
  out.str("burst_active").boolean(s.burst_active);
  out.str("burst_activated").f64(s.burst_activated);
  out.str("pr_burst_active").boolean(s.pr_burst_active);
  out.str("pr_burst_activated").f64(s.pr_burst_activated);
  out.str("status").boolean(s.status);
  out.str("mode").uint64(s.mode);
  if (s.bitrate) out.str("bitrate").uint64(*s.bitrate);
  out.str("rxs").uint64(s.rxs);
  out.str("txs").uint64(s.txs);
  if (s.announce_queue) out.str("announce_queue").uint64(*s.announce_queue);
  if (s.clients) out.str("clients").uint64(*s.clients);
  if (s.blocked_ips) out.str("blocked_ips").uint64(*s.blocked_ips);
  if (s.ifac_signature) out.str("ifac_signature").bin(*s.ifac_signature);
  if (s.ifac_size) out.str("ifac_size").uint64(*s.ifac_size);
  if (s.ifac_netname) out.str("ifac_netname").str(*s.ifac_netname);
}

void write(Writer& out, const TransportStats& s) {
  // Five keys are fixed, and each optional field that is set adds one. handle_status sets none of
  // the optional ones.
  const std::uint32_t keys =
      5 + rm_schema_present({s.transport_id.has_value(), s.network_id.has_value(), s.transport_uptime.has_value(),
                             s.probe_responder.has_value(), s.rss.has_value()});
  out.map_header(keys);
  // Each row writes exactly one map, so the array length equals the number of interfaces.
  out.str("interfaces").array_header(static_cast<std::uint32_t>(s.interfaces.size()));
  for (const auto& row : s.interfaces) write(out, row);
  out.str("rxb").uint64(s.rxb);
  out.str("txb").uint64(s.txb);
  out.str("rxs").uint64(s.rxs);
  out.str("txs").uint64(s.txs);
  if (s.transport_id) rm_schema_bin(out.str("transport_id"), s.transport_id);
  if (s.network_id) rm_schema_bin(out.str("network_id"), s.network_id);
  if (s.transport_uptime) out.str("transport_uptime").f64(*s.transport_uptime);
  if (s.probe_responder) rm_schema_bin(out.str("probe_responder"), s.probe_responder);
  if (s.rss) out.str("rss").uint64(*s.rss);
}

void write(Writer& out, const PathEntry& e) {
  // The size is constant because a path without a next hop keeps its "via" key with nil as the
  // value, unlike the optional interface fields, whose keys are left out.
  out.map_header(6);
  out.str("hash").bin(e.hash);
  out.str("timestamp").f64(e.timestamp);
  // The key is written on its own because bytes_opt supplies the value, and nothing may be written
  // between the two.
  out.str("via");
  bytes_opt(out, e.via ? std::optional<ByteSpan>(ByteSpan(*e.via)) : std::nullopt);
  out.str("hops").uint64(e.hops);
  out.str("expires").f64(e.expires);
  out.str("interface").str(e.interface);
}

void write(Writer& out, const RateEntry& e) {
  out.map_header(2);
  out.str("hash").bin(e.hash);
  out.str("rate").f64(e.rate);
}

Bytes encode_status(const TransportStats& stats, std::optional<std::uint64_t> link_count) {
  Writer out;
  // The outer array has one item, or two with a link count: [stats] or [stats, 7]. The test is on
  // the presence of the count, so a count of zero is still written.
  out.array_header(link_count ? 2 : 1);
  write(out, stats);
  if (link_count) out.uint64(*link_count);
  return out.take();
}

Bytes encode_path_entries(const std::vector<PathEntry>& entries) {
  Writer out;
  // No entries still produce a valid answer, an empty array, so a peer can tell "nothing matched"
  // from no response.
  out.array_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) write(out, e);
  return out.take();
}

Bytes encode_rate_entries(const std::vector<RateEntry>& entries) {
  Writer out;
  // Has the same outer shape as the path list; the entries do not say which table they come from,
  // so the reader has to know which command it sent.
  out.array_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) write(out, e);
  return out.take();
}

}  // namespace cvn::control::remote_management_schema
