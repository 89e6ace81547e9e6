// bzip2 for resource payloads: level 6, work factor 30; decompression with a hard output cap.
// Owned by cvn_protocol; the outbound resource compresses, the inbound resource decompresses.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>

#include "cvn/platform/bytes.hpp"

namespace cvn::protocol::compression {

// One bzip2 stream of the input.
Bytes bz2_compress(ByteSpan data);

// The compressed form when strictly shorter than the input, else the input; and which one it is.
std::pair<Bytes, bool> try_compress(ByteSpan data);

enum class DecompressError { Invalid, TooLarge };

// Decodes one or more concatenated bzip2 streams. Fails with TooLarge as soon as the output would
// pass `max_output` bytes, having allocated no more than that; Invalid for anything malformed or
// truncated.
std::expected<Bytes, DecompressError> bz2_decompress(ByteSpan data, std::size_t max_output);

}  // namespace cvn::protocol::compression
