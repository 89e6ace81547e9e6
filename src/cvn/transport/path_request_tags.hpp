// The memory of recent path requests, keyed by the requested destination followed by the request
// tag, so that the same request arriving over several routes is answered once. Owned by the
// routing actor; the maintenance pass forgets old tags.
#pragma once

#include "cvn/platform/bytes.hpp"

#include <map>

namespace cvn::transport {

// Byte strings in lexicographic order. Written out because g++ 12 at -O3 reports a false
// out-of-range read in the comparison of byte vectors that a map would otherwise inline.
struct ByteOrder {
  bool operator()(const Bytes& a, const Bytes& b) const;
};

using PathRequestTags = std::map<Bytes, double, ByteOrder>;

// False when `unique` was seen less than `window_secs` before `now` (a repeat, left as it was);
// otherwise records `now` for it and returns true.
bool note_path_request_tag(PathRequestTags& tags, Bytes unique, double now, double window_secs);

}  // namespace cvn::transport
