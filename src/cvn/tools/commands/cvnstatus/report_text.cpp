// Building blocks shared by the local and remote text reports.
#include "cvn/tools/commands/cvnstatus/report_text.hpp"

#include <array>

#include "cvn/platform/hex.hpp"
#include "cvn/tools/format.hpp"

namespace cvn::tools::cvnstatus {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool visible_by_default(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kHidden{
      "LocalInterface[",       "TCPInterface[Client",  "BackboneInterface[Client on",
      "AutoInterfacePeer[",    "BrinmarInterfacePeer[", "I2PInterfacePeer[Connected peer",
  };
  for (auto prefix : kHidden) {
    if (name.starts_with(prefix)) return false;
  }
  return true;
}

bool interface_matches_filter(std::string_view name, const std::optional<std::string>& filter) {
  if (!filter) return true;
  return ascii_lower(name).find(ascii_lower(*filter)) != std::string::npos;
}

bool interface_matches_burst_filter(std::string_view name, bool burst_active, bool pr_burst_active,
                                    const Args& args) {
  if (!args.burst) return interface_matches_filter(name, args.filter);
  if (burst_active || pr_burst_active) return true;
  if (!args.filter) return false;
  return interface_matches_filter(name, args.filter);
}

std::optional<std::string> ifac_access_text(const std::optional<Bytes>& signature,
                                            const std::optional<std::uint64_t>& size) {
  if (!signature || !size) return std::nullopt;
  std::uint64_t bits = *size > UINT64_MAX / 8 ? UINT64_MAX : *size * 8;
  std::size_t tail = std::min<std::size_t>(5, signature->size());
  ByteSpan last(signature->data() + signature->size() - tail, tail);
  return std::to_string(bits) + "-bit IFAC by <\u2026" + platform::hex::encode(last) + ">";
}

std::string burst_status_text(bool active, double activated, double now) {
  if (!active || !(activated > 0)) return {};
  double elapsed = now - activated;
  if (!(elapsed > 0)) elapsed = 0;
  return " burst for " + format::pretty_time(elapsed);
}

namespace {

std::string per_client(double outgoing, const std::optional<std::uint64_t>& clients) {
  if (!clients || *clients == 0) return {};
  return " " + format::pretty_frequency(outgoing / static_cast<double>(*clients)) + "/c";
}

std::string rate_limit_text(const AnnounceFrequencies& f) {
  if (!f.rate_target || !(*f.rate_target > 0)) return {};
  std::string text = "(t:" + format::pretty_time(*f.rate_target);
  if (f.rate_penalty) {
    text += "/p:" + format::pretty_time(*f.rate_penalty);
    if (f.rate_grace) text += "/g:" + std::to_string(*f.rate_grace);
  }
  return text + ")";
}

constexpr std::string_view kIndent = "               ";  // fifteen spaces, under the values

}  // namespace

void print_announce_frequency(std::ostream& out, const AnnounceFrequencies& f) {
  out << "    Announces: " << format::pretty_frequency(f.outgoing) << "\u2191" << per_client(f.outgoing, f.clients)
      << "\n";
  out << kIndent << format::pretty_frequency(f.incoming) << "\u2193" << " " << rate_limit_text(f) << f.burst_text
      << "\n";
}

void print_path_request_frequency(std::ostream& out, double outgoing, double incoming,
                                  const std::optional<std::uint64_t>& clients, const std::string& burst_text) {
  out << "    Path Rqs.: " << format::pretty_frequency(outgoing) << "\u2191" << per_client(outgoing, clients) << "\n";
  out << kIndent << format::pretty_frequency(incoming) << "\u2193" << " " << burst_text << "\n";
}

namespace {

// The byte length of the well-formed UTF-8 character at `i` (its code point in `cp`), or 0 when
// the bytes there are not one: overlong forms, surrogates and values past U+10FFFF included.
std::size_t utf8_char_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    cp = b & 0x0f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_char_at(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string display_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](std::string_view bytes) {
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_char_at(text, i, cp);
    if (len == 0) {
      escape(text.substr(i, 1));  // a stray byte could be read as an 8-bit control
      i += 1;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      escape(text.substr(i, len));
    } else {
      out += text.substr(i, len);
    }
    i += len;
  }
  return out;
}

std::string count_with_noun(std::uint64_t n, std::string_view noun, std::string_view plural_suffix) {
  std::string text = std::to_string(n) + " " + std::string(noun);
  if (n != 1) text += plural_suffix;
  return text;
}

}  // namespace cvn::tools::cvnstatus
