// Sort orders of the status reports: the parser of the sort text and the compared value of each
// key, for the local daemon's rows and for a remote node's interfaces alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::tools::cvnstatus {

enum class SortKey { Rate, Rx, Tx, Rxs, Txs, Traffic, Announces, Arx, Atx, Prx, Ptx, Held };

// No key for an absent text; the error text names the text as the user wrote it.
std::expected<std::optional<SortKey>, std::string> parse_sort_key(const std::optional<std::string>& text);

// The measures a key can compare, taken from a local row or a remote record.
struct SortFields {
  std::uint64_t bitrate = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_rate = 0;
  std::uint64_t tx_rate = 0;
  double incoming_announce_frequency = 0;
  double outgoing_announce_frequency = 0;
  double incoming_pr_frequency = 0;
  double outgoing_pr_frequency = 0;
  std::uint64_t held_announces = 0;
};

double compared_value(SortKey key, const SortFields& f);

// Whether `x` goes before `y`: larger first, or smaller first with `reverse`. A value that is no
// number sorts as smaller than every number, so the order stays consistent and the sort completes.
inline bool goes_before(double x, double y, bool reverse) {
  auto less = [](double a, double b) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
    return a < b;
  };
  return reverse ? less(x, y) : less(y, x);
}

// Stable: elements with equal values keep their received order, with `reverse` too.
template <class T, class FieldsOf>
void sort_by_key(std::vector<T>& items, SortKey key, bool reverse, FieldsOf fields_of) {
  if (items.size() < 2) return;
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return goes_before(compared_value(key, fields_of(a)), compared_value(key, fields_of(b)), reverse);
  });
}

}  // namespace cvn::tools::cvnstatus
