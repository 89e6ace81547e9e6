// The example configuration that `cvnd --exampleconfig` prints: every interface kind, all disabled
// but the auto-discovery one, with obviously invented sample peers.
#pragma once

#include <string_view>

namespace cvn::tools::cvnd {

// Every line ends with a line feed; blocks are separated by one empty line; nothing follows the
// last line's line feed.
extern const std::string_view kExampleConfig;

}  // namespace cvn::tools::cvnd
