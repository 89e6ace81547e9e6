// Identity keys, encryption to an identity, proofs and the identity file.
#include "cvn/identity/identity.hpp"

#include <algorithm>
#include <cerrno>

#include "cvn/crypto/hkdf.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/crypto/token.hpp"
#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/identity/stored_record.hpp"
#include "cvn/platform/msgpack.hpp"

namespace cvn::identity {

// Builds identities from fresh, raw or stored key bytes and uses them to sign, verify, encrypt and
// decrypt. Each factory ends at the private constructor, which computes the hash from both public
// keys, so the hash cannot drift from them. That hash then salts the key derivation on both the
// encrypting and the decrypting side. An identity is built with both secrets or with neither, and
// operations that need a missing secret return nullopt or an error. Failures travel as
// IdentityError, which keeps the wrapped Ed25519 or I/O error.
IdentityError::IdentityError(Variant v) : v_(std::move(v)) {}
IdentityError::IdentityError(const IdentityError&) = default;
IdentityError& IdentityError::operator=(const IdentityError&) = default;
IdentityError::IdentityError(IdentityError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
IdentityError& IdentityError::operator=(IdentityError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
IdentityError::~IdentityError() = default;

namespace {

namespace mp = platform::msgpack;

// Also returned where a secret key is missing, as in prove and to_file, so callers cannot tell the
// cause from this value.
std::unexpected<IdentityError> decryption_failed() { return std::unexpected(IdentityError(IdentityError::DecryptionFailed{})); }

// The private key of an identity record: a map with "private_key" or an array whose first element
// is the key, as bin or as an array of byte values. Nullopt when the value is no such record.
std::optional<Bytes> record_private_key(const mp::Value& root) {
  const mp::Value* field = nullptr;
  if (root.is_map()) {
    field = root.find("private_key");
  } else if (const auto* arr = root.as_array(); arr != nullptr && !arr->empty()) {
    field = &arr->front();
  }
  if (field == nullptr) return std::nullopt;
  if (auto bin = field->as_bin()) return Bytes(bin->begin(), bin->end());
  if (const auto* items = field->as_array()) {
    Bytes out;
    // Reserved in full so that push_back never reallocates, which would leave key bytes in a freed
    // buffer beyond the reach of the wipe below.
    out.reserve(items->size());
    for (const auto& item : *items) {
      auto v = item.as_u64();
      // One element outside 0 to 255 rejects the whole record: [17, 256] stores 17, fails on 256
      // and wipes the 17 before returning.
      if (!v || *v > 255) {
        crypto::secure_zero(out.data(), out.size());
        return std::nullopt;
      }
      out.push_back(static_cast<std::uint8_t>(*v));
    }
    return out;
  }
  return std::nullopt;
}

// Opens `token` with the key derived from one X25519 agreement; the shared secret and the derived
// key are wiped when this returns.
std::optional<Bytes> open_with(const crypto::X25519PrivateKey& secret, const crypto::X25519PublicKey& ephemeral,
                               const wire::IdentityHash& salt, ByteSpan token) {
  auto shared = secret.exchange(ephemeral);
  if (!shared) return std::nullopt;
  auto key = crypto::derive_key_64(shared->span(), salt.span());
  if (!key) return std::nullopt;
  auto plain = crypto::token::decrypt(token, key->span());
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

}  // namespace

// --- errors ---------------------------------------------------------------------------------------

std::string IdentityError::message() const {
  // The last branch takes whatever the earlier ones do not name, which is Io. A new alternative
  // needs its own branch above it, or it would be reported as an I/O error or fail to compile.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InvalidPrivateKeyLength>) {
          return "invalid private key length: expected 64, got " + std::to_string(v.length);
        } else if constexpr (std::is_same_v<T, InvalidPublicKeyLength>) {
          return "invalid public key length: expected 64, got " + std::to_string(v.length);
        } else if constexpr (std::is_same_v<T, VerificationFailed>) {
          return "signature verification failed";
        } else if constexpr (std::is_same_v<T, DecryptionFailed>) {
          return "decryption failed";
        } else if constexpr (std::is_same_v<T, Ed25519>) {
          return "ed25519 error: " + std::string(v.source.message());
        } else {
          return "io error: " + v.source.message();
        }
      },
      v_);
}

// The pointer refers into this error object, so it must not be used after the error is destroyed
// or assigned to; the same holds for io_source.
const crypto::Ed25519Error* IdentityError::ed25519_source() const {
  const auto* e = std::get_if<Ed25519>(&v_);
  return e != nullptr ? &e->source : nullptr;
}

const platform::IoError* IdentityError::io_source() const {
  const auto* e = std::get_if<Io>(&v_);
  return e != nullptr ? &e->source : nullptr;
}

RatchetId ratchet_id(const crypto::X25519PublicKey& ratchet_public_key) {
  const auto digest = crypto::sha256(ratchet_public_key);
  RatchetId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// --- construction ---------------------------------------------------------------------------------

Identity::Identity(std::optional<crypto::X25519PrivateKey> x25519_secret,
                   std::optional<crypto::Ed25519PrivateKey> signing, const crypto::X25519PublicKey& x25519_public,
                   const crypto::Ed25519PublicKey& ed25519_public)
    : x25519_secret_(std::move(x25519_secret)),
      signing_key_(std::move(signing)),
      x25519_public_(x25519_public),
      ed25519_public_(ed25519_public) {
  // get_public_key reads the two public members, which the initializer list has already set.
  // KnownDestinations::retain_identity compares its entries with this hash by applying the same
  // function to 64 key bytes, so the two must stay in step.
  const PublicKeyBytes pub = get_public_key();
  hash_ = wire::IdentityHash(crypto::truncated_hash(pub));
}

Identity Identity::from_keys(crypto::X25519PrivateKey x25519, crypto::Ed25519PrivateKey signing) {
  // Both public keys are read before the moves below, since a moved-from secret cannot be relied
  // on to supply them.
  const auto x_pub = x25519.public_key();
  const auto ed_pub = signing.public_key();
  return Identity(std::move(x25519), std::move(signing), x_pub, ed_pub);
}

Identity Identity::generate() {
  return from_keys(crypto::X25519PrivateKey::generate(), crypto::Ed25519PrivateKey::generate());
}

std::expected<Identity, IdentityError> Identity::from_private_key(ByteSpan private_key) {
  // The check has to come first: first<32>() and subspan<32, 32>() have undefined behaviour on a
  // shorter span.
  if (private_key.size() != 64) return std::unexpected(IdentityError(IdentityError::InvalidPrivateKeyLength{private_key.size()}));
  return from_keys(crypto::X25519PrivateKey::from_bytes(private_key.first<32>()),
                   crypto::Ed25519PrivateKey::from_bytes(private_key.subspan<32, 32>()));
}

std::expected<Identity, IdentityError> Identity::from_public_key(ByteSpan public_key) {
  if (public_key.size() != 64) return std::unexpected(IdentityError(IdentityError::InvalidPublicKeyLength{public_key.size()}));
  auto ed = crypto::Ed25519PublicKey::from_bytes(public_key.subspan(32, 32));
  if (!ed) return std::unexpected(IdentityError(IdentityError::Ed25519{ed.error()}));
  crypto::X25519PublicKey x{};
  std::copy_n(public_key.begin(), 32, x.begin());
  return Identity(std::nullopt, std::nullopt, x, *ed);
}

std::expected<Identity, IdentityError> Identity::from_file(const std::string& path) {
  auto content = persistence::read_file_bounded(path, kIdentityFileLimit);
  if (!content) return std::unexpected(IdentityError(IdentityError::Io{content.error()}));
  if (!*content) return std::unexpected(IdentityError(IdentityError::Io{platform::IoError::from_errno(ENOENT)}));
  auto identity = from_file_content(**content);
  // Wiped after parsing, on success and failure alike, because the buffer can hold the private key
  // in the clear.
  crypto::secure_zero((*content)->data(), (*content)->size());
  return identity;
}

std::expected<Identity, IdentityError> Identity::from_file_content(ByteSpan content) {
  // No record form is 64 bytes long, so a 64-byte file is always the raw key, even when its first
  // bytes happen to read as the start of a record.
  if (content.size() == 64) return from_private_key(content);
  auto decoded = stored_record::decode_secret_prefix(content);
  if (decoded) {
    // The decoded record holds a copy of the key.
    struct Wipe {
      mp::Value& v;
      // Runs on every exit from this block, including the one where the record holds no usable
      // key.
      ~Wipe() { stored_record::wipe(v); }
    } wipe_record{decoded->value};
    if (auto key = record_private_key(decoded->value)) {
      // A key of the wrong length returns its own error from here: a record with a 32-byte key
      // reports 32, not the size of the file.
      auto identity = from_private_key(*key);
      crypto::secure_zero(key->data(), key->size());
      return identity;
    }
  }
  // Content reaching this point is never 64 bytes long, so this call yields the length error: 10
  // stray bytes give "expected 64, got 10".
  return from_private_key(content);
}

Identity Identity::clone() const {
  if (x25519_secret_ && signing_key_) return from_keys(x25519_secret_->clone(), signing_key_->clone());
  return Identity(std::nullopt, std::nullopt, x25519_public_, ed25519_public_);
}

// --- keys and signatures --------------------------------------------------------------------------

PublicKeyBytes Identity::get_public_key() const {
  PublicKeyBytes out{};
  // X25519 first, Ed25519 second: from_public_key reads this order back and the identity hash is
  // taken over it, so swapping the halves would change the hash of an existing identity.
  std::copy(x25519_public_.begin(), x25519_public_.end(), out.begin());
  const auto& ed = ed25519_public_.to_bytes();
  std::copy(ed.begin(), ed.end(), out.begin() + 32);
  return out;
}

std::optional<crypto::SecretArray<64>> Identity::get_private_key() const {
  if (!x25519_secret_ || !signing_key_) return std::nullopt;
  crypto::SecretArray<64> out;
  const auto x = x25519_secret_->secret_bytes();
  const auto seed = signing_key_->seed();
  std::copy(x.begin(), x.end(), out.data());
  std::copy(seed.begin(), seed.end(), out.data() + 32);
  return out;
}

std::optional<crypto::Ed25519PrivateKey> Identity::get_signing_key() const {
  if (!signing_key_) return std::nullopt;
  return signing_key_->clone();
}

std::optional<crypto::Ed25519Signature> Identity::sign(ByteSpan data) const {
  if (!signing_key_) return std::nullopt;
  return signing_key_->sign(data);
}

bool Identity::verify(ByteSpan data, const crypto::Ed25519Signature& signature) const {
  return ed25519_public_.verify(data, signature).has_value();
}

bool Identity::verify(ByteSpan data, ByteSpan signature) const {
  // Checked before the copy, which would otherwise run past the 64-byte array on a longer input. A
  // wrong length counts as a failed verification.
  if (signature.size() != 64) return false;
  crypto::Ed25519Signature sig{};
  std::copy(signature.begin(), signature.end(), sig.begin());
  return verify(data, sig);
}

std::expected<Bytes, IdentityError> Identity::prove(ByteSpan packet_hash, bool implicit) const {
  auto sig = sign(packet_hash);
  if (!sig) return decryption_failed();
  Bytes out;
  // The hash goes in front of the signature: a 32-byte hash gives 96 bytes in explicit form and 64
  // in implicit form.
  if (!implicit) out.assign(packet_hash.begin(), packet_hash.end());
  out.insert(out.end(), sig->begin(), sig->end());
  return out;
}

// --- encryption -----------------------------------------------------------------------------------

std::expected<Bytes, IdentityError> Identity::encrypt(ByteSpan plaintext,
                                                      const std::optional<crypto::X25519PublicKey>& ratchet) const {
  // A new key pair for each call, so encrypting the same plaintext twice uses different derived
  // keys. No secret of this identity is needed, and a public-only identity can encrypt.
  const auto ephemeral = crypto::X25519PrivateKey::generate();
  const auto ephemeral_public = ephemeral.public_key();
  Bytes token;
  {
    auto shared = ephemeral.exchange(ratchet ? *ratchet : x25519_public_);
    if (!shared) return decryption_failed();
    // Salted with the identity hash even when a ratchet key replaces the identity's own, because
    // open_with is given that salt in both cases.
    auto key = crypto::derive_key_64(shared->span(), hash_.span());
    if (!key) return decryption_failed();
    if (!crypto::token::encrypt_into(plaintext, key->span(), token)) return decryption_failed();
  }
  Bytes out;
  out.reserve(32 + token.size());
  out.insert(out.end(), ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

std::expected<Decrypted, IdentityError> Identity::decrypt_with_ratchet_id(ByteSpan ciphertext, RatchetSecrets ratchets,
                                                                          bool enforce_ratchets) const {
  // Fewer than 32 bytes cannot hold the ephemeral key. Exactly 32 pass and leave an empty token
  // for open_with to judge.
  if (ciphertext.size() < 32) return decryption_failed();
  crypto::X25519PublicKey ephemeral{};
  std::copy_n(ciphertext.begin(), 32, ephemeral.begin());
  const ByteSpan token = ciphertext.subspan(32);
  if (ratchets) {
    // Tried in the caller's order, and the first that opens the token ends the search. With three
    // ratchets and no match, the identity key below becomes the fourth attempt unless ratchets are
    // enforced.
    for (const auto& ratchet : *ratchets) {
      if (auto plain = open_with(ratchet, ephemeral, hash_, token)) {
        return Decrypted{std::move(*plain), ratchet_id(ratchet.public_key())};
      }
    }
  }
  // Enforcement shuts out the identity key even when no ratchets were supplied, in which case
  // nothing can be decrypted.
  if (enforce_ratchets || !x25519_secret_) return decryption_failed();
  auto plain = open_with(*x25519_secret_, ephemeral, hash_, token);
  if (!plain) return decryption_failed();
  return Decrypted{std::move(*plain), std::nullopt};
}

std::expected<Bytes, IdentityError> Identity::decrypt(ByteSpan ciphertext, RatchetSecrets ratchets,
                                                      bool enforce_ratchets) const {
  auto d = decrypt_with_ratchet_id(ciphertext, ratchets, enforce_ratchets);
  if (!d) return std::unexpected(d.error());
  return std::move(d->plaintext);
}

// --- files ----------------------------------------------------------------------------------------

std::expected<void, IdentityError> Identity::to_file(const std::string& path) const {
  auto key = get_private_key();
  if (!key) return decryption_failed();
  auto written = persistence::atomic_write(path, key->span());
  if (!written) return std::unexpected(IdentityError(IdentityError::Io{written.error()}));
  return {};
}

std::expected<void, IdentityError> Identity::pub_to_file(const std::string& path) const {
  const PublicKeyBytes pub = get_public_key();
  // Read this file back with from_public_key: from_file would take its 64 bytes for a private key.
  auto written = persistence::atomic_write(path, pub);
  if (!written) return std::unexpected(IdentityError(IdentityError::Io{written.error()}));
  return {};
}

}  // namespace cvn::identity
