// Arbitrary bytes through the decode step of every router state loader, the first byte choosing
// the loader. Whatever a decoder accepts, its writer writes and the decoder reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/message/persist.hpp"

namespace {

namespace persist = epistra::message::persist;

template <class T, class Decode, class Encode>
void round_trip(cvn::ByteSpan bytes, Decode decode, Encode encode) {
  auto first = decode(bytes);
  if (!first) return;
  auto again = decode(encode(*first));
  if (!again) std::abort();
  if (!(*again == *first)) std::abort();
}

// NaN times never compare equal; the round trip compares the encodings then.
template <class T, class Decode, class Encode>
void stable_encoding(cvn::ByteSpan bytes, Decode decode, Encode encode) {
  auto first = decode(bytes);
  if (!first) return;
  const cvn::Bytes once = encode(*first);
  auto again = decode(once);
  if (!again || encode(*again) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const cvn::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      stable_encoding<epistra::message::PersistedTickets>(
          input, persist::decode_tickets, [](const epistra::message::PersistedTickets& t) {
            // The writer writes the snapshot form; a legacy list is written as it loads.
            epistra::message::TicketStore store;
            if (t.form == epistra::message::PersistedTickets::Form::Legacy) {
              store.replace_legacy(t.legacy);
            } else {
              store.replace_snapshot(t.snapshot);
            }
            auto s = store.snapshot();
            s.version = t.snapshot.version;
            return persist::encode_tickets(s);
          });
      break;
    case 1: round_trip<epistra::message::PersistedNodeStats>(input, persist::decode_node_stats, persist::encode_node_stats); break;
    case 2: stable_encoding<persist::StampCosts>(input, persist::decode_stamp_costs, persist::encode_stamp_costs); break;
    case 3: stable_encoding<persist::NodePolicies>(input, persist::decode_node_policies, persist::encode_node_policies); break;
    default: stable_encoding<persist::MessageTimes>(input, persist::decode_message_times, persist::encode_message_times); break;
  }
  return 0;
}
