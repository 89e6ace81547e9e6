// SHA-256 (full and truncated) and MD5 digests, returned by value without heap allocation.
// Owned by cvn_crypto; sha256_concat serves callers that hash scattered bytes in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "cvn/platform/bytes.hpp"

struct evp_md_ctx_st;

namespace cvn::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using TruncatedDigest = std::array<std::uint8_t, 16>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha256Digest sha256(ByteSpan data);
// The same digest as sha256, under the name the identity code uses.
Sha256Digest full_hash(ByteSpan data);
// The first 16 bytes of the SHA-256 digest.
TruncatedDigest truncated_hash(ByteSpan data);

Md5Digest md5(ByteSpan data);

// SHA-256 of the concatenation of the parts, computed in one pass without joining them.
Sha256Digest sha256_concat(std::initializer_list<ByteSpan> parts);

// SHA-256 over data that arrives in pieces (a file streamed in chunks). Owns its own context, so
// other hashing on the same thread in between does not disturb it. A copy carries the state absorbed
// so far, so a long common prefix is hashed once and each copy finishes it with its own tail.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream& other);
  // Reuses this stream's context (no allocation of its own).
  Sha256Stream& operator=(const Sha256Stream& other);
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(ByteSpan data);
  // The digest of everything given so far; the stream starts over afterwards.
  Sha256Digest finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  void restart_if_finished();

  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  // Set by finish: the context starts over on its next use, so a copy that is finished once and then
  // replaced pays for no initialisation it never uses.
  bool finished_ = false;
};

}  // namespace cvn::crypto
