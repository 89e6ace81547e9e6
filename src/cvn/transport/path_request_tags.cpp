/*
 * Compares byte strings and suppresses repeats of a keyed request inside a time window, using a
 * map the caller owns.
 */
#include "cvn/transport/path_request_tags.hpp"

#include <algorithm>
#include <cstring>

namespace cvn::transport {

bool ByteOrder::operator()(const Bytes& a, const Bytes& b) const {
  const std::size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

bool note_path_request_tag(PathRequestTags& tags, Bytes unique, double now, double window_secs) {
  auto [it, inserted] = tags.try_emplace(std::move(unique), now);
  if (inserted) return true;
  if (now - it->second < window_secs) return false;
  // Only an accepted request restarts the window, so steady repeats cannot extend it.
  it->second = now;
  return true;
}

}  // namespace cvn::transport
