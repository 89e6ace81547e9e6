// Arbitrary bytes as a field-12 value: a ticket read from it is finite, later than now, carries the
// given destination, and its own encoding (28 bytes) reads back as the same ticket.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/message/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using epistra::message::Ticket;
  constexpr double kNow = 1'700'000'000.0;
  epistra::message::Hash16 destination{};
  destination.fill(0x5a);
  auto ticket = Ticket::decode_field(cvn::ByteSpan(data, size), destination, kNow);
  if (!ticket) return 0;
  if (!std::isfinite(ticket->expires) || !(ticket->expires > kNow) || ticket->destination_hash != destination) {
    std::abort();
  }
  const cvn::Bytes field = ticket->encode_field();
  if (field.size() != 28) std::abort();
  auto again = Ticket::decode_field(field, destination, kNow);
  if (!again || !(*again == *ticket)) std::abort();
  return 0;
}
