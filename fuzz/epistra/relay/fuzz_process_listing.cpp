// Arbitrary bytes as a process listing: the first four bytes are the own process id (little
// endian), the rest the listing. The check must end with a result that has a text, and a line feed
// added at the end must not change it (the last line counts with or without one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "epistra/relay/propagation_store_v2/offline.hpp"

namespace {

using namespace epistra::relay::propagation_store_v2;

std::string listing_outcome(std::string_view listing, std::uint32_t pid) {
  auto r = offline::check_listing(listing, pid);
  if (r) return "";
  if (r.error().message().empty()) std::abort();
  return r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t pid = 0;
  std::size_t skip = 0;
  for (; skip < 4 && skip < size; ++skip) pid |= static_cast<std::uint32_t>(data[skip]) << (8 * skip);
  const std::string listing(reinterpret_cast<const char*>(data + skip), size - skip);
  const std::string first = listing_outcome(listing, pid);
  if (listing_outcome(listing + "\n", pid) != first) std::abort();
  (void)offline::known_name(listing);
  return 0;
}
