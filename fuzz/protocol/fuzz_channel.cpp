// Channel envelopes from a link peer, through the link channel's receive path. Input: a sequence
// of records [flags][length u16][bytes]; a record with flag bit 0 arrives as given (the peer's
// token bytes), otherwise it is sealed with the link's keys first, so the envelope parsing behind
// the decryption is reached. Message types 1, 2 and 0x1234 are registered. After every record:
// only registered types come out, each delivery advances the expected sequence by one, and the
// held early envelopes stay within the receive window.
#include <array>
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/link/encryption.hpp"
#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/channel.hpp"
#include "cvn/wire/types.hpp"

namespace {

using cvn::fuzz::check;

// The receive window and the one envelope that completes it.
constexpr std::size_t kMaxHeld = 49;

bool registered(std::uint16_t type) { return type == 1 || type == 2 || type == 0x1234; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  static const bool quiet = [] {
    platform::log::set_level(platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  static const platform::ManualClock clock(1'700'000'000.0);
  if (size > 256 * 1024) return 0;
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  for (std::size_t i = 0; i < 32; ++i) {
    first[i] = static_cast<std::uint8_t>(i);
    second[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  link::LinkKeys keys(first, second);
  auto channel = protocol::LinkChannel::new_encrypted_with_mdu(wire::LinkId{}, 431, keys.clone(), 0.5, clock);
  for (const std::uint16_t type : {1, 2, 0x1234}) check(channel.register_message_type(type).has_value());
  std::size_t handled = 0;
  channel.channel().add_message_handler([&](std::uint16_t, ByteSpan) {
    ++handled;
    return false;
  });

  fuzz::Input in(data, size);
  while (!in.empty()) {
    const std::uint8_t flags = in.u8();
    const auto record = in.sized();
    Bytes token;
    if ((flags & 1) != 0) {
      token.assign(record.begin(), record.end());
    } else {
      auto sealed = link::link_encrypt(keys, record);
      check(sealed.has_value());
      token = std::move(*sealed);
    }
    const std::uint16_t expected_before = channel.channel().next_expected();
    const std::size_t handled_before = handled;
    auto got = channel.receive_data(token);
    check(channel.channel().held() <= kMaxHeld);
    if (!got) {
      check(channel.channel().next_expected() == expected_before);
      continue;
    }
    for (const auto& message : *got) check(registered(message.message_type));
    check(static_cast<std::uint16_t>(channel.channel().next_expected() - expected_before) == got->size());
    check(handled - handled_before == got->size());
  }
  return 0;
}
