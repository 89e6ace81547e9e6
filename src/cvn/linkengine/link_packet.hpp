// The packet a link manager sends on a link, packed without the manager: for code that only builds
// or checks such packets.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/flags.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::linkengine {

// A packet addressed to a link as the link manager sends it (hops 0): the header for the link id,
// then the payload as given (already encrypted where the context asks for it).
Bytes pack_link_packet(const wire::LinkId& link_id, wire::PacketType type, wire::PacketContext context,
                       ByteSpan payload);

}  // namespace cvn::linkengine
