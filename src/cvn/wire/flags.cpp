// Text forms of the packet and header types, as log fields print them.
#include "cvn/wire/flags.hpp"

namespace cvn::wire {

std::string_view to_string(PacketType t) {
  switch (t) {
    case PacketType::Data:
      return "Data";
    case PacketType::Announce:
      return "Announce";
    case PacketType::LinkRequest:
      return "LinkRequest";
    case PacketType::Proof:
      return "Proof";
  }
  return "Data";
}

std::string_view to_string(HeaderType t) { return t == HeaderType::Header2 ? "Header2" : "Header1"; }

}  // namespace cvn::wire
