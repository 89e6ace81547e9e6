// The packet a link manager sends on a link, packed without the manager: for code that only builds
// or checks such packets.
#pragma once

#include "cvn/wire/header.hpp"

namespace cvn::linkengine {

// A packet addressed to a link as the link manager sends it (hops 0): the header for the link id,
// then the payload as given (already encrypted where the context asks for it).
using wire::pack_link_packet;

}  // namespace cvn::linkengine
