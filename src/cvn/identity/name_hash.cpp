// Name hash over the dotted name.
#include "cvn/identity/name_hash.hpp"

#include <algorithm>

#include "cvn/crypto/sha.hpp"

namespace cvn::identity::name_hash {

NameHash name_hash(std::string_view name) {
  const auto digest = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  NameHash out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

}  // namespace cvn::identity::name_hash
