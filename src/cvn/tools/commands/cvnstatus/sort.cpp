// Sort orders of the status reports.
#include "cvn/tools/commands/cvnstatus/sort.hpp"

#include <array>
#include <utility>

namespace cvn::tools::cvnstatus {

// Lower-cases a copy, looks it up in the word table and returns the paired key, so "RxS" gives the
// same key as "rxs". The untouched text is kept for the error.
std::expected<std::optional<SortKey>, std::string> parse_sort_key(const std::optional<std::string>& text) {
  if (!text) return std::optional<SortKey>();
  std::string lowered = *text;
  for (char& c : lowered) {
    // Only ASCII letters change, so the result doesn't depend on the locale and other bytes fail
    // the lookup as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Two keys have a second spelling, "bitrate" and "announce", which the error text below leaves
  // out. A new key needs a row here, a word in that text and a case in compared_value.
  static constexpr std::array<std::pair<std::string_view, SortKey>, 14> kTexts{{
      {"rate", SortKey::Rate},
      {"bitrate", SortKey::Rate},
      {"rx", SortKey::Rx},
      {"tx", SortKey::Tx},
      {"rxs", SortKey::Rxs},
      {"txs", SortKey::Txs},
      {"traffic", SortKey::Traffic},
      {"announces", SortKey::Announces},
      {"announce", SortKey::Announces},
      {"arx", SortKey::Arx},
      {"atx", SortKey::Atx},
      {"prx", SortKey::Prx},
      {"ptx", SortKey::Ptx},
      {"held", SortKey::Held},
  }};
  // The whole word has to match: "ann" or an empty text falls through to the error.
  for (const auto& [word, key] : kTexts) {
    if (lowered == word) return std::optional<SortKey>(key);
  }
  return std::unexpected("--sort must be one of rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx or held; got " +
                         *text);
}

// Counts become doubles so that one comparison serves all keys. Above 2^53 neighbouring counts can
// turn into the same double; sort_by_key then treats them as equal and keeps their order.
double compared_value(SortKey key, const SortFields& f) {
  switch (key) {
    case SortKey::Rate: return static_cast<double>(f.bitrate);
    case SortKey::Rx: return static_cast<double>(f.rx_bytes);
    case SortKey::Tx: return static_cast<double>(f.tx_bytes);
    case SortKey::Rxs: return static_cast<double>(f.rx_rate);
    case SortKey::Txs: return static_cast<double>(f.tx_rate);
    case SortKey::Traffic: {
      std::uint64_t sum = f.rx_bytes + f.tx_bytes;
      // An unsigned sum that wrapped is smaller than either operand. With rx at UINT64_MAX and tx
      // at 2 the sum is 1, so the row is held at the maximum instead of sorting as nearly idle.
      if (sum < f.rx_bytes) sum = UINT64_MAX;
      return static_cast<double>(sum);
    }
    case SortKey::Announces: return f.incoming_announce_frequency + f.outgoing_announce_frequency;
    case SortKey::Arx: return f.incoming_announce_frequency;
    case SortKey::Atx: return f.outgoing_announce_frequency;
    case SortKey::Prx: return f.incoming_pr_frequency;
    case SortKey::Ptx: return f.outgoing_pr_frequency;
    case SortKey::Held: return static_cast<double>(f.held_announces);
  }
  return 0;
}

}  // namespace cvn::tools::cvnstatus
