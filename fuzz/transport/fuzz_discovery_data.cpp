// Arbitrary bytes as discovery data, chosen by the first byte: even, the announce data map
// (`decode_info`); odd, a discovered-interface record file (`decode_record`). What decodes must
// encode to bytes that decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/transport/discovery/storage.hpp"

namespace {

using namespace cvn::transport;

void fuzz_announce_data(cvn::ByteSpan body) {
  auto info = discovery::decode_info(body);
  if (!info) {
    if (info.error().debug().empty()) std::abort();
    return;
  }
  const cvn::Bytes first = discovery::encode_info(*info).value().bytes;
  auto again = discovery::decode_info(first);
  if (!again || discovery::encode_info(*again).value().bytes != first) std::abort();
}

void fuzz_record_file(cvn::ByteSpan body) {
  auto record = discovery::decode_record(body);
  if (!record) {
    if (record.error().message().empty()) std::abort();
    return;
  }
  const cvn::Bytes first = discovery::encode_record(*record).value();
  auto again = discovery::decode_record(first);
  if (!again || discovery::encode_record(*again).value() != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const cvn::ByteSpan body(data + 1, size - 1);
  if (data[0] % 2 == 0) fuzz_announce_data(body);
  else fuzz_record_file(body);
  return 0;
}
