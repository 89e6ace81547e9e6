// Hostile identity-file contents: raw keys, MessagePack records in map or array form, and anything
// else. Never a crash; every load that succeeds holds a 64-byte key that reloads to the same hash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::identity;
  if (size > kIdentityFileLimit) return 0;
  auto loaded = Identity::from_file_content(cvn::ByteSpan(data, size));
  if (size == 64 && !loaded) std::abort();
  if (!loaded) {
    if (!loaded.error().is<IdentityError::InvalidPrivateKeyLength>()) std::abort();
    return 0;
  }
  auto key = loaded->get_private_key();
  if (!key) std::abort();
  auto again = Identity::from_private_key(key->span());
  if (!again || again->hash() != loaded->hash()) std::abort();
  return 0;
}
