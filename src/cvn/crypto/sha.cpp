// SHA-256 and MD5 over cached OpenSSL algorithms and a per-thread digest context.
#include "cvn/crypto/sha.hpp"

#include <algorithm>

#include "cvn/crypto/evp.hpp"

namespace cvn::crypto {
namespace {

// Computes SHA-256 and MD5 digests. The one-shot functions borrow the context from
// evp::digest_ctx() and run init, update and final before returning, so nothing carries over
// between calls, while Sha256Stream owns a context that keeps its state from call to call. OpenSSL
// failures go to evp::fatal instead of being returned to the caller.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteSpan data) {
  EVP_MD_CTX* ctx = evp::digest_ctx();
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // N must match the algorithm's output size, 32 for SHA-256 and 16 for MD5, because the final
  // call writes into out before len is compared.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != N) {
    evp::fatal("digest");
  }
  return out;
}

}  // namespace

Sha256Digest sha256(ByteSpan data) { return digest<32>(evp::sha256(), data); }

Sha256Digest full_hash(ByteSpan data) { return sha256(data); }

TruncatedDigest truncated_hash(ByteSpan data) {
  const Sha256Digest full = sha256(data);
  TruncatedDigest out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

Md5Digest md5(ByteSpan data) { return digest<16>(evp::md5(), data); }

Sha256Digest sha256_concat(std::initializer_list<ByteSpan> parts) {
  Sha256Digest out{};
  evp::sha256_into({}, parts, out.data());
  return out;
}

namespace evp {

// Needs room for 32 bytes at out. Part boundaries leave no trace in the digest: "ab" then "c"
// hashes the same as "a" then "bc".
void sha256_into(ByteSpan head, std::initializer_list<ByteSpan> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = digest_ctx();
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1) fatal("digest init");
  if (!head.empty() && EVP_DigestUpdate(ctx, head.data(), head.size()) != 1) fatal("digest update");
  for (ByteSpan part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) fatal("digest update");
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32) fatal("digest final");
}

}  // namespace evp

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), evp::sha256(), nullptr) != 1) evp::fatal("digest stream init");
}

Sha256Stream::~Sha256Stream() = default;
// A moved-from stream has a null context, so it must be assigned to before update or finish is
// called on it.
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

// The new context needs no init because the copy brings the algorithm and state along. Copying
// finished_ makes a copy of a finished stream restart on its next use too.
Sha256Stream::Sha256Stream(const Sha256Stream& other) : ctx_(EVP_MD_CTX_new()), finished_(other.finished_) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) evp::fatal("digest stream copy");
}

Sha256Stream& Sha256Stream::operator=(const Sha256Stream& other) {
  if (this == &other) return *this;
  if (!ctx_) ctx_.reset(EVP_MD_CTX_new());  // this stream was moved from
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) != 1) evp::fatal("digest stream copy");
  finished_ = other.finished_;
  return *this;
}

// A finalised context takes no more data until it is initialised again, so update and finish both
// call this first. Calling finish twice in a row therefore gives the digest of empty input the
// second time.
void Sha256Stream::restart_if_finished() {
  if (!finished_) return;
  if (EVP_DigestInit_ex2(ctx_.get(), evp::sha256(), nullptr) != 1) evp::fatal("digest stream init");
  finished_ = false;
}

void Sha256Stream::update(ByteSpan data) {
  restart_if_finished();
  if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) evp::fatal("digest update");
}

Sha256Digest Sha256Stream::finish() {
  restart_if_finished();
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) evp::fatal("digest final");
  finished_ = true;
  return out;
}

}  // namespace cvn::crypto
