// Building blocks shared by the local and remote text reports.
#include "cvn/tools/commands/cvnstatus/report_text.hpp"

#include <array>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/tools/format.hpp"

namespace cvn::tools::cvnstatus {
namespace {

// Supplies the pieces that text reports are assembled from: deciding which interfaces are shown,
// and formatting access, burst, frequency and count fragments. The filters work on the interface
// name alone, plus two burst flags. The fragment builders return an empty value when there is
// nothing to say, so callers can append the result or skip the line without further checks.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, independent of the locale, and the bytes of multi-byte UTF-8 characters
    // stay intact.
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
  // The match is by prefix and case-sensitive: "TCPInterface[Client on hub]" is hidden, while
  // "TCPInterface[hub]" is shown.
  for (auto prefix : kHidden) {
    if (name.starts_with(prefix)) return false;
  }
  return true;
}

bool interface_matches_filter(std::string_view name, const std::optional<std::string>& filter) {
  if (!filter) return true;
  // A case-insensitive substring test, so the filter "tcp" finds "TCPInterface[hub]" at any
  // position in the name.
  return ascii_lower(name).find(ascii_lower(*filter)) != std::string::npos;
}

bool interface_matches_burst_filter(std::string_view name, bool burst_active, bool pr_burst_active,
                                    const Args& args) {
  if (!args.burst) return interface_matches_filter(name, args.filter);
  // With the burst option a name filter widens the result: an interface is kept if it is bursting
  // or if its name matches.
  if (burst_active || pr_burst_active) return true;
  // Needed because interface_matches_filter accepts everything when no filter is set, which would
  // let interfaces without a burst through.
  if (!args.filter) return false;
  return interface_matches_filter(name, args.filter);
}

std::optional<std::string> ifac_access_text(const std::optional<Bytes>& signature,
                                            const std::optional<std::uint64_t>& size) {
  if (!signature || !size) return std::nullopt;
  // Bytes to bits, held at the maximum where the product would overflow: 16 gives 128.
  std::uint64_t bits = *size > UINT64_MAX / 8 ? UINT64_MAX : *size * 8;
  // A signature shorter than five bytes is shown whole, and the span never starts before its data.
  std::size_t tail = std::min<std::size_t>(5, signature->size());
  ByteSpan last(signature->data() + signature->size() - tail, tail);
  return std::to_string(bits) + "-bit IFAC by <\u2026" + platform::hex::encode(last) + ">";
}

std::string burst_status_text(bool active, double activated, double now) {
  // Written as a negated comparison so that NaN is rejected together with zero and negative times.
  if (!active || !(activated > 0)) return {};
  double elapsed = now - activated;
  // The start time may come from another machine whose clock runs ahead, which would give a
  // negative duration; that is shown as zero. Started at 1000 and read at 1090, the duration is
  // 90.
  if (!(elapsed > 0)) elapsed = 0;
  return " burst for " + format::pretty_time(elapsed);
}

namespace {

std::string per_client(double outgoing, const std::optional<std::uint64_t>& clients) {
  // A count of zero is treated like an absent one, which also avoids the division by zero.
  if (!clients || *clients == 0) return {};
  return " " + format::pretty_frequency(outgoing / static_cast<double>(*clients)) + "/c";
}

std::string rate_limit_text(const AnnounceFrequencies& f) {
  if (!f.rate_target || !(*f.rate_target > 0)) return {};
  std::string text = "(t:" + format::pretty_time(*f.rate_target);
  if (f.rate_penalty) {
    text += "/p:" + format::pretty_time(*f.rate_penalty);
    // The grace is shown only together with a penalty; a grace alone leaves just the "t:" part.
    if (f.rate_grace) text += "/g:" + std::to_string(*f.rate_grace);
  }
  return text + ")";
}

// Both labels below, "Announces:" and "Path Rqs.:", take fifteen columns with their indent and
// trailing space, so changing a label's length means changing this too.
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

bool valid_utf8(std::string_view text) { return platform::utf8::valid(text); }

std::string count_with_noun(std::uint64_t n, std::string_view noun, std::string_view plural_suffix) {
  std::string text = std::to_string(n) + " " + std::string(noun);
  // Zero takes the plural as well: "0 IPs", "1 IP", "3 IPs".
  if (n != 1) text += plural_suffix;
  return text;
}

}  // namespace cvn::tools::cvnstatus
