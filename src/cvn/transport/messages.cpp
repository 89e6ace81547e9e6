/*
 * Gives the routing actor's messages and queries their log text, builds the message that registers
 * a local destination, and checks packet sizes against an interface's limits. A message or query
 * is named by using its variant index as a position in a name table, so table order and variant
 * order must agree. For a query's full text, a visitor passes the fields to a small builder, which
 * picks a formatter for each by overload. The special members of the variant types are
 * instantiated here as well.
 */
#include "cvn/transport/messages.hpp"

#include "cvn/platform/hex.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <type_traits>

namespace cvn::transport {

// Every slot of the routing actor's channels is one message, so a large alternative costs every
// message passed: the large records (an interface's) travel boxed.
static_assert(sizeof(TransportMessage) <= 256, "a large message alternative belongs behind a pointer");

namespace {

// Indexed by the position of the alternative in TransportMessage::Variant, so Tick, at index 13,
// must be the fourteenth name. The compiler doesn't compare the two orders: a swapped pair
// mislabels messages, and a name left out shifts the later ones and leaves an empty last entry.
constexpr std::array<std::string_view, 40> kNames = {
    "InterfaceEvent", "Inbound", "Outbound", "SendLinkRequest", "OutboundAttached", "BindLinkEndpoint",
    "UnbindLinkEndpoint", "SendLinkEndpoint", "SendLinkEndpointExact", "SendLinkEndpointAndUnbind",
    "SendLinkEndpointBestEffort", "SendPacket", "SetReceiptTimeout", "Tick", "Rpc", "RegisterDestination",
    "DeregisterDestination", "RegisterAnnounceHandler", "RegisterAnnounceSubscription", "DeregisterAnnounceHandler",
    "DeregisterAnnounceSubscription", "CacheRequest", "RequestPath", "RequestPathWithOptions", "RegisterInterface",
    "DeregisterInterface", "SetStoragePaths", "SetTransportEnabled", "SetTransportIdentity", "SetBlackholeSources",
    "SharedConnectionLost", "SharedConnectionRestored", "SynthesizeTunnel", "RegisterReceipt",
    "RegisterReceiptWithProof", "RegisterLink", "ActivateLink", "AwaitPath", "FlushEgress", "Shutdown"};

// Follows the order of TransportQuery::Variant under the same rule; HasPath, for example, is index
// 6 in both. Insert a new query at the same position in both lists and raise the array size with
// the count asserted in the header.
constexpr std::array<std::string_view, 47> kQueryNames = {
    "GetPathTable", "GetInterfaceStats", "GetRateTable", "GetLinkCount", "GetRecentAnnounces", "RecallDestination",
    "HasPath", "HopsTo", "GetNextHop", "GetNextHopIfName", "GetNextHopBitrate", "GetNextHopHardwareMtu",
    "GetNextHopInterfaceId", "GetPacketRssi", "GetPacketSnr", "GetPacketQ", "FirstHopTimeout",
    "ExtraLinkProofTimeout", "DropPath", "SuppressPathInterface", "SuppressCurrentPathInterface",
    "DropAnnounceQueues", "GetBlackholedIdentities", "BlackholeIdentity", "UnblackholeIdentity", "IsBlackholed",
    "ClearSystemBlackholes", "BuildBlackholeManifest", "ApplyBlackholeManifest", "HaltInterface", "ResumeInterface",
    "DropAllVia", "DropPathTable", "DropRecentAnnounces", "RemoteStatus", "RemotePath", "SetPathState",
    "GetPathState", "PathIsUnresponsive", "RetainDestination", "RetainIdentity", "UseDestination",
    "UnretainDestination", "CleanKnownDestinations", "ResolveIdentityHash", "FilterBlackholedDests",
    "PurgeUnverifiedBlackholes"};

// Field texts of the query's log form.
std::string text(const wire::DestHash& h) { return h.to_hex(); }
std::string text(const wire::IdentityHash& h) { return h.to_hex(); }
std::string text(const std::array<std::uint8_t, 16>& b) { return platform::hex::encode(b); }
std::string text(const wire::PacketHash& b) { return platform::hex::encode(b); }
std::string text(std::uint64_t v) { return std::to_string(v); }
// A string literal passed to text() would land here, because pointer to bool is a built-in
// conversion and beats the one to std::string. Pass a std::string instead.
std::string text(bool v) { return v ? "true" : "false"; }
// %g keeps six significant digits, so 0.5 prints as 0.5 and 1234567.0 as 1.23457e+06. The longest
// such result fits easily in 32 bytes.
std::string text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
std::string text(BlackholeReason r) { return std::to_string(static_cast<unsigned>(r)); }
std::string text(PathState s) { return std::string(to_string(s)); }
// The quotes tell a label whose text is none from an absent optional, which prints a bare none.
std::string text(const std::string& s) { return "\"" + s + "\""; }
// Prints only the length, so a 300-byte manifest payload adds "300 bytes" to the log line and not
// its content.
std::string text(const Bytes& b) { return std::to_string(b.size()) + " bytes"; }
std::string text(const std::vector<wire::DestHash>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].to_hex();
  return out + "]";
}
// The inner call finds only overloads declared above this point, since argument-dependent lookup
// doesn't reach into the unnamed namespace. A formatter for a new field type therefore belongs
// above this template.
template <class T>
std::string text(const std::optional<T>& v) {
  return v ? text(*v) : std::string("none");
}
// Needed because std::uint8_t has no formatter of its own: the template's inner call would be
// ambiguous between the std::uint64_t, bool and double overloads. As a non-template it wins over
// the template for this type.
std::string text(const std::optional<std::uint8_t>& v) { return v ? std::to_string(*v) : std::string("none"); }

// An empty out means that no brace has been opened yet. The first add opens it, later ones put a
// comma, and close adds the closing brace only if something was added. One field gives " { id: 7
// }"; none gives an empty string, leaving the bare query name.
struct Fields {
  std::string out;
  template <class T>
  Fields& add(std::string_view name, const T& value) {
    out += out.empty() ? " { " : ", ";
    out += name;
    out += ": ";
    out += text(value);
    return *this;
  }
  std::string close() const { return out.empty() ? out : out + " }"; }
};

}  // namespace

// The noexcept conditions here and below must repeat those of the declarations, or the definitions
// don't compile.
TransportMessage::TransportMessage(TransportMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
TransportMessage& TransportMessage::operator=(TransportMessage&&) noexcept(
    std::is_nothrow_move_assignable_v<Variant>) = default;
TransportMessage::~TransportMessage() = default;

DestinationEvent::DestinationEvent(const DestinationEvent&) = default;
DestinationEvent& DestinationEvent::operator=(const DestinationEvent&) = default;
DestinationEvent::DestinationEvent(DestinationEvent&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
DestinationEvent& DestinationEvent::operator=(DestinationEvent&&) noexcept(
    std::is_nothrow_move_assignable_v<Variant>) = default;
DestinationEvent::~DestinationEvent() = default;

TransportQuery::TransportQuery(const TransportQuery&) = default;
TransportQuery& TransportQuery::operator=(const TransportQuery&) = default;
TransportQuery::TransportQuery(TransportQuery&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
TransportQuery& TransportQuery::operator=(TransportQuery&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) =
    default;
TransportQuery::~TransportQuery() = default;

TransportQueryResponse::TransportQueryResponse(const TransportQueryResponse&) = default;
TransportQueryResponse& TransportQueryResponse::operator=(const TransportQueryResponse&) = default;
TransportQueryResponse::TransportQueryResponse(TransportQueryResponse&&) noexcept(
    std::is_nothrow_move_constructible_v<Variant>) = default;
TransportQueryResponse& TransportQueryResponse::operator=(TransportQueryResponse&&) noexcept(
    std::is_nothrow_move_assignable_v<Variant>) = default;
TransportQueryResponse::~TransportQueryResponse() = default;

// at() throws std::out_of_range for a variant left valueless by an exception, whose index is the
// largest std::size_t, where plain indexing would read past the table.
std::string_view TransportMessage::name() const { return kNames.at(value.index()); }

std::string_view TransportQuery::name() const { return kQueryNames.at(value.index()); }

std::string to_string(const TransportQuery& query) {
  using Q = TransportQuery;
  Fields f;
  std::visit(
      [&](const auto& q) {
        using V = std::decay_t<decltype(q)>;
        // Matches any query with a member called exactly dest, so a new one needs no branch of its
        // own. FilterBlackholedDests (dests) and RemotePath (destination) don't match and are
        // handled by type below. A query with other new fields prints without them until a branch
        // is added.
        if constexpr (requires { q.dest; }) f.add("dest", q.dest);
        if constexpr (requires { q.packet_hash; }) f.add("packet_hash", q.packet_hash);
        if constexpr (std::is_same_v<V, Q::ExtraLinkProofTimeout>) f.add("interface_id", q.interface_id);
        // The dest field was already added by the member test above, so the text reads dest,
        // interface_id, duration.
        if constexpr (std::is_same_v<V, Q::SuppressPathInterface>) {
          f.add("interface_id", q.interface_id).add("duration", q.duration);
        }
        if constexpr (std::is_same_v<V, Q::SuppressCurrentPathInterface>) f.add("duration", q.duration);
        if constexpr (std::is_same_v<V, Q::BlackholeIdentity>) {
          f.add("hash", q.hash).add("ttl", q.ttl).add("reason", q.reason).add("reason_label", q.reason_label);
        }
        if constexpr (std::is_same_v<V, Q::UnblackholeIdentity> || std::is_same_v<V, Q::IsBlackholed>) {
          f.add("hash", q.hash);
        }
        if constexpr (std::is_same_v<V, Q::BuildBlackholeManifest>) f.add("publisher", q.publisher);
        if constexpr (std::is_same_v<V, Q::ApplyBlackholeManifest>) {
          f.add("publisher", q.publisher);
          f.add("payload", q.payload);
        }
        if constexpr (std::is_same_v<V, Q::HaltInterface> || std::is_same_v<V, Q::ResumeInterface>) f.add("id", q.id);
        if constexpr (std::is_same_v<V, Q::DropAllVia>) f.add("next_hop", q.next_hop);
        if constexpr (std::is_same_v<V, Q::RemoteStatus>) f.add("include_link_count", q.include_link_count);
        if constexpr (std::is_same_v<V, Q::RemotePath>) {
          f.add("command", q.command).add("destination", q.destination).add("max_hops", q.max_hops);
        }
        if constexpr (std::is_same_v<V, Q::SetPathState>) f.add("state", q.state);
        if constexpr (std::is_same_v<V, Q::RetainIdentity>) f.add("identity_hash", q.identity_hash);
        if constexpr (std::is_same_v<V, Q::ResolveIdentityHash>) f.add("input", q.input);
        if constexpr (std::is_same_v<V, Q::FilterBlackholedDests>) f.add("dests", q.dests);
      },
      query.value);
  return std::string(query.name()) + f.close();
}

std::expected<DestinationRegistration, platform::ChannelError> destination_registration(
    const wire::DestHash& destination, std::string app_name, std::size_t capacity) {
  // The sender goes into the message and the receiver to the caller. Nothing is registered until
  // the caller sends that message.
  auto channel = platform::mpsc::channel<DestinationEvent>(capacity);
  if (!channel) return std::unexpected(channel.error());
  return DestinationRegistration{
      TransportMessage::RegisterDestination{std::move(app_name), destination, std::move(channel->first)},
      std::move(channel->second)};
}

std::expected<std::uint32_t, InterfaceCapacityError> InterfaceEntry::effective_clear_mtu() const {
  std::size_t a = 0;
  if (access_code) {
    a = access_code->size;
    // An access code of size 0 is an error here, not the same as having no access code, which
    // leaves a at 0 and skips this check.
    if (a < 1 || a > constants::kIfacMaxSize) return std::unexpected<InterfaceCapacityError>(InterfaceCapacityError::IfacSizeOutOfRange{});
  }
  return InterfacePacketCapacity{clear_mtu, wire_mtu, link_mtu_growth}.effective_clear_mtu(a);
}

// Without an access code, clear_mtu 500 and wire_mtu 508 allow up to 500 bytes. A 16-byte code
// lowers that to 508 - 16 = 492, or further if the wire cap is below 508.
bool InterfaceEntry::accepts_clear_packet(std::size_t length) const {
  if (!registration_is_current()) return false;
  std::size_t a = 0;
  if (access_code) {
    a = access_code->size;
    if (a < 1 || a > constants::kIfacMaxSize) return false;
  }
  // A zero in either limit refuses every packet, even an empty one.
  if (clear_mtu == 0 || wire_mtu == 0) return false;
  std::size_t w = wire_mtu;
  if (a > 0) w = std::min<std::size_t>(w, constants::kIfacWireCap);
  // Must come before the subtraction: both values are unsigned, so w - a would wrap to a huge
  // number and leave clear_mtu as the only limit.
  if (a >= w) return false;
  return length <= std::min<std::size_t>(w - a, clear_mtu);
}

}  // namespace cvn::transport
