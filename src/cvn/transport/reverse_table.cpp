#include "cvn/transport/reverse_table.hpp"

#include "cvn/transport/transport.hpp"

namespace cvn::transport {

void ReverseTable::insert_with_outbound(const wire::TruncatedHash& hash, std::uint64_t received_on,
                                        std::uint64_t outbound) {
  entries_.insert_or_assign(hash, ReverseEntry{outbound, now_f64(*clock_), received_on});
}

const ReverseEntry* ReverseTable::get(const wire::TruncatedHash& hash) const {
  auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<ReverseEntry> ReverseTable::remove(const wire::TruncatedHash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  ReverseEntry e = it->second;
  entries_.erase(it);
  return e;
}

}  // namespace cvn::transport
