// Encoding, checked decoding and assembly of discovery announce data.
#include "cvn/transport/discovery/app_data.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "cvn/platform/utf8.hpp"

namespace cvn::transport {

namespace msgpack = platform::msgpack;

namespace {

// AppDataError keeps only a view of these texts, so they must have static storage.
constexpr std::string_view kExpectString = "string";
constexpr std::string_view kExpectBool = "bool";
constexpr std::string_view kExpectFloat = "float or nil";
constexpr std::string_view kExpectUint = "uint";
constexpr std::string_view kExpectBytes = "bytes";

// Escapes quotes and backslashes only; other bytes pass through unchanged.
std::string app_data_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The length of the Unicode White_Space character at `i`, 0 when none starts there.
std::size_t app_data_space_len(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut short is not
  // taken for white space.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0d) || c0 == 0x20) return 1;
  if (c0 == 0xc2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  if (c0 == 0xe1) return (b(1) == 0x9a && b(2) == 0x80) ? 3 : 0;
  if (c0 == 0xe2) {
    const unsigned c1 = b(1), c2 = b(2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F; the next line adds U+205F.
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    return (c1 == 0x81 && c2 == 0x9f) ? 3 : 0;
  }
  if (c0 == 0xe3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

// Notes where the first non-space byte starts and where the last one ends, so inner white space
// stays. For " a b " first is 1 and last_end is 4, which gives "a b". Text of white space alone
// gives an empty view.
std::string_view app_data_trim(std::string_view s) {
  std::size_t first = std::string_view::npos, last_end = 0, i = 0;
  while (i < s.size()) {
    if (const std::size_t n = app_data_space_len(s, i); n > 0) {
      i += n;
      continue;
    }
    if (first == std::string_view::npos) first = i;
    last_end = ++i;
  }
  return first == std::string_view::npos ? std::string_view() : s.substr(first, last_end - first);
}

bool app_data_ip_literal(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. The 16-byte buffer fits
  // the larger IPv6 result; the parsed address itself is not used.
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Checks one label per round: 1 to 63 letters, digits, hyphens or underscores, with no hyphen at
// either end. A trailing dot leaves an empty last label, so "example." is refused.
bool app_data_host_name(std::string_view host) {
  if (host.size() > 253) return false;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool reachable_on_valid(std::string_view text) {
  const std::string_view t = app_data_trim(text);
  if (t.empty()) return false;
  return app_data_ip_literal(t) || app_data_host_name(t);
}

// Nil means the value is not given and is no error. Integers are accepted as well, so a sender may
// write 52 instead of 52.0.
std::expected<std::optional<double>, AppDataError> app_data_float(const msgpack::Value& v, std::uint8_t key) {
  if (v.is_nil()) return std::optional<double>();
  if (auto f = v.as_f64()) return std::optional<double>(*f);
  if (auto u = v.as_u64()) return std::optional<double>(static_cast<double>(*u));
  if (auto i = v.as_i64()) return std::optional<double>(static_cast<double>(*i));
  return std::unexpected(AppDataError::type_mismatch(key, kExpectFloat));
}

std::expected<std::uint64_t, AppDataError> app_data_uint(const msgpack::Value& v, std::uint8_t key) {
  if (auto u = v.as_u64()) return *u;
  return std::unexpected(AppDataError::type_mismatch(key, kExpectUint));
}

// Caps instead of truncating: as 16 bits 70000 becomes 65535, where a plain cast would give 4464.
template <class T>
T app_data_saturate(std::uint64_t v) {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

}  // namespace

std::string AppDataError::debug() const {
  switch (kind_) {
    case Kind::BadTransportId: return "BadTransportId(" + std::to_string(count_) + ")";
    case Kind::MissingKey: return "MissingKey(" + std::to_string(key_) + ")";
    case Kind::TypeMismatch:
      return "TypeMismatch { key: " + std::to_string(key_) + ", expected: " + app_data_quoted(expected_) + " }";
    case Kind::Msgpack: return "Msgpack(" + app_data_quoted(text_) + ")";
    case Kind::NotAMap: return "NotAMap";
    case Kind::UnsupportedInterfaceType: return "UnsupportedInterfaceType(" + app_data_quoted(text_) + ")";
    case Kind::InvalidReachableOn: return "InvalidReachableOn(" + app_data_quoted(text_) + ")";
  }
  return "AppDataError";
}

// Consumes the record: once the stamp length is accepted, the bytes are moved out, even if
// encryption then fails. Callers must not assemble the same object twice.
std::optional<Bytes> Encoded::assemble(ByteSpan stamp, bool encrypt, std::uint8_t flags,
                                       const Encryptor& encryptor) && {
  if (stamp.size() != 32) return std::nullopt;
  Bytes body = std::move(bytes);
  body.insert(body.end(), stamp.begin(), stamp.end());
  if (encrypt) {
    if (!encryptor) return std::nullopt;
    auto sealed = encryptor(body);
    if (!sealed) return std::nullopt;
    body = std::move(*sealed);
  }
  Bytes out;
  out.reserve(body.size() + 1);
  // The flags byte stays outside the encrypted part, so a receiver can read it before decrypting.
  // Flags of 0 become 2 for an encrypted body.
  out.push_back(encrypt ? static_cast<std::uint8_t>(flags | 2) : flags);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace discovery {

// Decodes by hand: the first byte fixes how many continuation bytes must follow and which range
// the second may have. Those narrower ranges shut out overlong forms, surrogates and values above
// U+10FFFF.
std::string from_utf8_lossy(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, such as 0x80 or 0xff; that byte alone is
    // then replaced.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) need = 1;
    else if (c == 0xe0) need = 2, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec) need = 2;
    else if (c == 0xed) need = 2, hi = 0x9f;
    else if (c >= 0xee && c <= 0xef) need = 2;
    else if (c == 0xf0) need = 3, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) need = 3;
    else if (c == 0xf4) need = 3, hi = 0x8f;
    std::size_t len = 1;  // the bytes of a maximal prefix of a well-formed sequence
    bool whole = need > 0;
    // Stops at the first byte that does not fit and leaves it for the next round. F0 9F 41 has len
    // 2 when 41 fails, so it gives one U+FFFD and then "A".
    for (std::size_t k = 1; whole && k <= need; ++k) {
      const bool fits = i + k < bytes.size() && bytes[i + k] >= (k == 1 ? lo : 0x80) && bytes[i + k] <= (k == 1 ? hi : 0xbf);
      if (!fits) whole = false;
      else ++len;
    }
    if (whole) out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    else out += "\xef\xbf\xbd";
    i += len;
  }
  return out;
}

std::expected<std::string, AppDataError> value_as_string(const msgpack::Value& value, std::uint8_t key) {
  if (auto s = value.as_str()) return platform::utf8::valid(*s) ? std::string(*s) : std::string();
  if (auto b = value.as_bin()) return from_utf8_lossy(*b);
  return std::unexpected(AppDataError::type_mismatch(key, kExpectString));
}

// A blank is only noted when seen and written before the next kept character, which joins runs and
// drops leading ones. The final loop then cuts the tail: "  Node   A --" becomes "Node A". A name
// of punctuation alone ends up empty.
std::string sanitize_name(std::string_view name) {
  std::string out;
  bool blank = false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) continue;
    if (c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ch;
  }
  while (!out.empty()) {
    const char c = out.back();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ')') break;
    out.pop_back();
  }
  return out;
}

// The field order is part of the result: the hash covers these exact bytes, so reordering the
// writes changes the hash and with it the stamp that is needed.
std::expected<Encoded, AppDataError> encode_info(const DiscoveryInfo& info) {
  const std::uint32_t optional_count =
      (info.reachable_on ? 1 : 0) + (info.port ? 1 : 0) + (info.ifac_netname ? 1 : 0) + (info.ifac_netkey ? 1 : 0) +
      (info.frequency ? 1 : 0) + (info.bandwidth ? 1 : 0) + (info.sf ? 1 : 0) + (info.cr ? 1 : 0) +
      (info.modulation ? 1 : 0) + (info.channel ? 1 : 0);
  msgpack::Writer w;
  // Seven entries are written every time: type, transport, id, name and the three coordinates. The
  // header must equal the number of pairs that follow, so a new optional field needs both its
  // write and its term in the count. With only port and sf set it is 9.
  w.map_header(7 + optional_count);
  w.uint64(0).str(info.interface_type);
  w.uint64(1).boolean(info.transport);
  w.uint64(254).bin(info.transport_id.span());
  w.uint64(255).str(info.name);
  // Unset coordinates are written as nil, while the other optional fields are left out altogether.
  for (const auto& [key, value] : {std::pair{3u, &info.latitude}, {4u, &info.longitude}, {5u, &info.height}}) {
    w.uint64(key);
    if (*value) w.f64(**value);
    else w.nil();
  }
  if (info.reachable_on) w.uint64(2).str(*info.reachable_on);
  if (info.port) w.uint64(6).uint64(*info.port);
  if (info.ifac_netname) w.uint64(7).str(*info.ifac_netname);
  if (info.ifac_netkey) w.uint64(8).str(*info.ifac_netkey);
  if (info.frequency) w.uint64(9).uint64(*info.frequency);
  if (info.bandwidth) w.uint64(10).uint64(*info.bandwidth);
  if (info.sf) w.uint64(11).uint64(*info.sf);
  if (info.cr) w.uint64(12).uint64(*info.cr);
  if (info.modulation) w.uint64(13).str(*info.modulation);
  if (info.channel) w.uint64(14).uint64(*info.channel);
  Encoded e;
  e.bytes = w.take();
  e.hash = crypto::sha256(e.bytes);
  return e;
}

// Fields are checked as the map is walked, and the first mismatch ends decoding. Required keys,
// the interface type and the address are checked afterwards, because they may come in any order.
// When a key is repeated, the later value wins.
std::expected<DiscoveryInfo, AppDataError> decode_info(ByteSpan bytes) {
  auto decoded = msgpack::decode_prefix(bytes, msgpack::Limits{bytes.size(), 1024});
  if (!decoded) return std::unexpected(AppDataError::msgpack(decoded.error().message()));
  const auto* map = decoded->value.as_map();
  if (map == nullptr) return std::unexpected(AppDataError::not_a_map());
  DiscoveryInfo info;
  bool has_type = false, has_id = false;
  for (const auto& [k, v] : *map) {
    const auto key64 = k.as_u64();
    // Must come before the narrowing cast, which would turn key 256 into 0 and so into the
    // interface type. Unknown keys are skipped, not refused.
    if (!key64 || *key64 > 255) continue;
    const auto key = static_cast<std::uint8_t>(*key64);
    const auto text = [&](std::string& into) -> std::expected<void, AppDataError> {
      auto s = value_as_string(v, key);
      if (!s) return std::unexpected(s.error());
      into = std::move(*s);
      return {};
    };
    // Nil is a type mismatch here, unlike for the coordinates; an absent optional text is
    // expressed by leaving its key out.
    const auto opt_text = [&](std::optional<std::string>& into) -> std::expected<void, AppDataError> {
      auto s = value_as_string(v, key);
      if (!s) return std::unexpected(s.error());
      into = std::move(*s);
      return {};
    };
    // Starts out as success, so cases that do not assign it pass the check after the switch.
    std::expected<void, AppDataError> step;
    switch (key) {
      case 0: step = text(info.interface_type), has_type = true; break;
      case 1:
        if (auto b = v.as_bool()) info.transport = *b;
        else step = std::unexpected(AppDataError::type_mismatch(1, kExpectBool));
        break;
      case 2: step = opt_text(info.reachable_on); break;
      case 3:
      case 4:
      case 5: {
        auto f = app_data_float(v, key);
        if (!f) return std::unexpected(f.error());
        (key == 3 ? info.latitude : key == 4 ? info.longitude : info.height) = *f;
        break;
      }
      case 6:
      case 9:
      case 10:
      case 11:
      case 12:
      case 14: {
        auto u = app_data_uint(v, key);
        if (!u) return std::unexpected(u.error());
        // Values too large for a narrow field are capped, not refused: an sf of 300 is stored as
        // 255. Frequency and bandwidth keep all 64 bits.
        if (key == 6) info.port = app_data_saturate<std::uint16_t>(*u);
        if (key == 14) info.channel = app_data_saturate<std::uint16_t>(*u);
        if (key == 11) info.sf = app_data_saturate<std::uint8_t>(*u);
        if (key == 12) info.cr = app_data_saturate<std::uint8_t>(*u);
        if (key == 9) info.frequency = *u;
        if (key == 10) info.bandwidth = *u;
        break;
      }
      case 7: step = opt_text(info.ifac_netname); break;
      case 8: step = opt_text(info.ifac_netkey); break;
      case 13: step = opt_text(info.modulation); break;
      case 254: {
        std::optional<ByteSpan> raw = v.as_bin();
        // An id sent as str is taken by its raw bytes, with no UTF-8 check; from_slice then
        // decides whether they form an identity hash.
        if (!raw) {
          if (auto s = v.as_str()) raw = ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
        }
        if (!raw) return std::unexpected(AppDataError::type_mismatch(254, kExpectBytes));
        auto id = wire::IdentityHash::from_slice(*raw);
        if (!id) return std::unexpected(AppDataError::bad_transport_id(raw->size()));
        info.transport_id = *id;
        has_id = true;
        break;
      }
      case 255: step = text(info.name); break;
      default: break;  // no meaning here
    }
    if (!step) return std::unexpected(step.error());
  }
  // Only the type and the transport id are required. Without key 1 transport stays false, and
  // without key 255 the name stays empty.
  if (!has_type) return std::unexpected(AppDataError::missing_key(0));
  if (!has_id) return std::unexpected(AppDataError::missing_key(254));
  info.name = sanitize_name(info.name);
  // Compared exactly, including case, after the whole map has been read.
  if (std::find(std::begin(kDiscoverableTypes), std::end(kDiscoverableTypes), info.interface_type) ==
      std::end(kDiscoverableTypes)) {
    return std::unexpected(AppDataError::unsupported_interface_type(info.interface_type));
  }
  // Validation trims only its own view, so the stored text keeps any surrounding white space. A
  // str that was not valid UTF-8 has become "" by now and is refused here.
  if (info.reachable_on && !reachable_on_valid(*info.reachable_on)) {
    return std::unexpected(AppDataError::invalid_reachable_on(*info.reachable_on));
  }
  return info;
}

}  // namespace discovery

}  // namespace cvn::transport
