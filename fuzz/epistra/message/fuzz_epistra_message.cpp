// Arbitrary bytes as a message's wire image: parsed without copying, then checked against a fixed
// sender key. Whatever parses must keep its ranges inside the image, find every indexed field,
// give valid UTF-8 as its title and the id the id rule gives for its payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/message/message.hpp"

namespace {

using epistra::message::EpMessage;

void require(bool ok) {
  if (!ok) std::abort();
}

const cvn::Bytes& fixed_key() {
  static const cvn::Bytes key = [] {
    cvn::Bytes k(32, 0x42);
    auto signing = cvn::crypto::Ed25519PrivateKey::from_bytes(std::span<const std::uint8_t, 32>(k.data(), 32));
    const auto pub = signing.public_key().to_bytes();
    k.insert(k.end(), pub.begin(), pub.end());
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto wire = cvn::make_shared_bytes(cvn::ByteSpan(data, size));
  auto m = EpMessage::unpack_owned(wire, 1 << 20, 64);
  if (!m) return 0;
  require(m->wire().data() == wire->data());
  require(m->field_index().size() <= 64);
  for (std::size_t i = 0; i < m->field_index().size(); ++i) {
    const auto& f = m->field_index()[i];
    require(f.start < f.end && f.end <= size);
    require(i == 0 || m->field_index()[i - 1].id < f.id);
    auto value = m->field(f.id);
    require(value && value->data() == wire->data() + f.start && value->size() == f.end - f.start);
  }
  require(cvn::platform::utf8::valid(m->title_text()));
  require(m->message_id() ==
          epistra::message::message_id_from_payload(m->destination_hash(), m->source_hash(), m->wire().subspan(96)));
  auto verified = m->verify(fixed_key());
  require(!verified || &verified->message == &*m);
  (void)m->signed_data();
  return 0;
}
