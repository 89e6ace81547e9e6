// Creating and checking signed envelopes and raw signatures.
#include "cvn/tools/commands/cvnid/csg.hpp"

#include <algorithm>
#include <cstring>

#include "cvn/crypto/sha.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace msgpack = platform::msgpack;

namespace {

// Bytes read per step while hashing, so that the memory used by sha256_reader does not grow with
// the content.
constexpr std::size_t kDigestPiece = 65'536;
// Length of the Ed25519 signature at the front of the signed data. The envelope starts right
// behind it, so creation and checking must agree on this split.
constexpr std::size_t kSignatureSize = 64;

CsgError invalid(const char* text) { return CsgError(CsgError::InvalidEnvelope{text}); }

// Accepts null so that a map_get result can be passed in directly, and then treats a missing key
// like a wrong type or length. The length must match exactly: with N = 16, neither 15 nor 17 bytes
// pass.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const msgpack::Value* v) {
  if (v == nullptr) return std::nullopt;
  auto b = value_as_bytes(*v);
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

}  // namespace

std::string CsgError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // One branch for each error alternative. The lambda has no fallback return, so a new
        // alternative needs its own branch here.
        if constexpr (std::is_same_v<T, LegacyFormat>) return "cannot validate legacy csg format";
        if constexpr (std::is_same_v<T, TooShort>) return "csg data is too short";
        if constexpr (std::is_same_v<T, Msgpack>) return "msgpack error: " + v.text;
        if constexpr (std::is_same_v<T, InvalidEnvelope>) return "invalid csg envelope: " + v.text;
        if constexpr (std::is_same_v<T, UnsupportedHashType>) return "unsupported csg hash type: " + v.hashtype;
        if constexpr (std::is_same_v<T, InvalidSignerPublicKey>) return "invalid signer public key: " + v.text;
        if constexpr (std::is_same_v<T, WrongSigner>) return "signature was not made by the required signer";
        if constexpr (std::is_same_v<T, SignerMismatch>) return "csg signer metadata does not match embedded public key";
        if constexpr (std::is_same_v<T, HashMismatch>) return "csg hash does not match message";
        if constexpr (std::is_same_v<T, InvalidSignature>) return "csg signature is invalid";
        if constexpr (std::is_same_v<T, NoPrivateKey>) return "signing identity does not hold a private key";
        if constexpr (std::is_same_v<T, Io>) return "io error: " + v.source.message();
      },
      v_);
}

// Reads from the descriptor if there is one, otherwise from the bytes in memory. In memory, the
// view shrinks by what was copied, so repeated calls walk through the content and end with 0, the
// value sha256_reader stops at.
std::expected<std::size_t, platform::IoError> ContentSource::read(std::span<std::uint8_t> buf) {
  if (fd_ != nullptr) return platform::file::read_some(*fd_, buf);
  const std::size_t n = std::min(buf.size(), bytes_.size());
  std::memcpy(buf.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

// Takes all that remains in one buffer. The size limit applies to descriptors; bytes already in
// memory are copied as they are, and the view is emptied so that a later read reports the end.
std::expected<Bytes, platform::IoError> ContentSource::read_whole() {
  if (fd_ != nullptr) return platform::file::read_all(*fd_, kWholeContentLimit);
  Bytes out(bytes_.begin(), bytes_.end());
  bytes_ = {};
  return out;
}

// Scans in stored order, so the first entry wins when a key is repeated, and keys that are not
// strings are skipped. The returned pointer refers into the map and must not outlive it.
const msgpack::Value* map_get(const msgpack::Value::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k.is_str() && *k.as_str() == key) return &v;
  }
  return nullptr;
}

// Accepts binary values, and also strings if they are valid UTF-8, so fields written as either
// type can be read. The result is a view into the value, not a copy.
std::optional<ByteSpan> value_as_bytes(const msgpack::Value& value) {
  if (auto b = value.as_bin()) return *b;
  if (auto s = value.as_str(); s && is_valid_utf8(*s)) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  }
  return std::nullopt;
}

// The source is taken by value, so for content in memory the caller's own position does not move.
// Empty content is valid and gives the digest of zero bytes.
std::expected<std::array<std::uint8_t, 32>, CsgError> sha256_reader(ContentSource content) {
  crypto::Sha256Stream digest;
  std::vector<std::uint8_t> piece(kDigestPiece);
  for (;;) {
    auto n = content.read(piece);
    if (!n) return std::unexpected<CsgError>(CsgError::Io{n.error()});
    if (*n == 0) break;
    // A read may return less than a full piece, so just the first *n bytes are hashed; the rest of
    // the buffer may hold older data.
    digest.update(ByteSpan(piece.data(), *n));
  }
  return digest.finish();
}

// Writes the bytes that get signed. Field order and encoding are part of the signed data, so
// changing them changes the signature of the same content.
std::expected<Bytes, CsgError> encode_envelope(const identity::Identity& identity,
                                               const std::array<std::uint8_t, 32>& digest,
                                               std::optional<ByteSpan> message, const std::optional<MetaEntries>& meta) {
  // The keys start with the two reserved names, so caller metadata cannot replace the signer or
  // its key. Among repeated caller keys the first is kept: note, signer, note leaves one extra
  // entry and a total of three keys.
  std::vector<std::string> keys = {"signer", "pubkey"};
  std::vector<const MetaEntries::value_type*> extra;
  if (meta) {
    for (const auto& entry : *meta) {
      if (std::find(keys.begin(), keys.end(), entry.first) != keys.end()) continue;
      keys.push_back(entry.first);
      extra.push_back(&entry);
    }
  }
  msgpack::Writer w;
  // A msgpack map states its entry count up front, so this number must match the fields written
  // below: hashtype, hash and meta, plus message when it is embedded.
  w.map_header(message ? 4 : 3);
  w.str("hashtype").str("sha256");
  w.str("hash").bin(digest);
  w.str("meta").map_header(static_cast<std::uint32_t>(keys.size()));
  w.str("signer").bin(identity.hash().bytes);
  const auto pub = identity.get_public_key();
  w.str("pubkey").bin(pub);
  for (const auto* entry : extra) w.str(entry->first).value(entry->second);
  if (message) w.str("message").bin(*message);
  return w.take();
}

std::expected<Bytes, CsgError> create_csg(const identity::Identity& identity, ContentSource content, bool embed,
                                          const std::optional<MetaEntries>& meta) {
  // Checked before any content is read, so an identity without a private key fails without
  // consuming the input.
  if (!identity.has_private_key()) return std::unexpected<CsgError>(CsgError::NoPrivateKey{});
  std::optional<Bytes> message;
  std::array<std::uint8_t, 32> digest{};
  if (embed) {
    // Embedding needs the whole content in memory, and the digest is taken from that same buffer.
    // The detached branch streams instead, so either way the source is read once.
    auto whole = content.read_whole();
    if (!whole) return std::unexpected<CsgError>(CsgError::Io{whole.error()});
    message = std::move(*whole);
    digest = crypto::sha256(*message);
  } else {
    auto d = sha256_reader(content);
    if (!d) return std::unexpected(d.error());
    digest = *d;
  }
  auto envelope = encode_envelope(identity, digest, message ? std::optional<ByteSpan>(*message) : std::nullopt, meta);
  if (!envelope) return std::unexpected(envelope.error());
  // The signature covers the envelope, not the content itself. The content is bound through the
  // digest inside it, and the metadata is covered as well.
  auto signature = identity.sign(*envelope);
  if (!signature) return std::unexpected<CsgError>(CsgError::NoPrivateKey{});
  // The signature goes first and the envelope follows unchanged, which is the layout that
  // validate_csg splits.
  Bytes out(signature->begin(), signature->end());
  out.insert(out.end(), envelope->begin(), envelope->end());
  return out;
}

// Checks structure and field sizes, and leaves the supported hash type, the signer's key and the
// signature to validate_csg. Other top-level keys, such as message, are not looked at.
std::expected<CsgEnvelope, CsgError> parse_envelope(ByteSpan envelope) {
  auto decoded = msgpack::decode_prefix(envelope, msgpack::Limits{envelope.size(), kCsgNestingLimit});
  if (!decoded) return std::unexpected<CsgError>(CsgError::Msgpack{decoded.error().message()});
  const msgpack::Value::Map* top = decoded->value.as_map();
  if (top == nullptr) return std::unexpected(invalid("top-level value is not a map"));

  CsgEnvelope out;
  const msgpack::Value* hashtype = map_get(*top, "hashtype");
  // The null test must stay first, because the later tests dereference the pointer.
  if (hashtype == nullptr || !hashtype->is_str() || !is_valid_utf8(*hashtype->as_str())) {
    return std::unexpected(invalid("missing hashtype"));
  }
  out.hashtype = std::string(*hashtype->as_str());
  auto hash = fixed_bytes<32>(map_get(*top, "hash"));
  if (!hash) return std::unexpected(invalid("missing or invalid hash"));
  out.hash = *hash;
  const msgpack::Value* meta = map_get(*top, "meta");
  if (meta == nullptr) return std::unexpected(invalid("missing meta"));
  if (!meta->is_map()) return std::unexpected(invalid("meta is not a map"));
  auto signer = fixed_bytes<16>(map_get(*meta->as_map(), "signer"));
  if (!signer) return std::unexpected(invalid("missing or invalid meta.signer"));
  auto pubkey = fixed_bytes<64>(map_get(*meta->as_map(), "pubkey"));
  if (!pubkey) return std::unexpected(invalid("missing or invalid meta.pubkey"));
  out.signer = *signer;
  out.pubkey = *pubkey;
  // Copies the full metadata, extra entries included, since the decoded tree it comes from is
  // destroyed on return.
  out.meta = *meta->as_map();
  return out;
}

// Decodes what follows the signature without checking the signature or the digest; those checks
// belong to validate_csg. The result may be any msgpack value, so the caller must test for a map
// before looking up keys.
std::optional<msgpack::Value> extract_signed_csg_data(ByteSpan csg) {
  if (csg.size() < kSignatureSize) return std::nullopt;
  const ByteSpan rest = csg.subspan(kSignatureSize);
  auto decoded = msgpack::decode_prefix(rest, msgpack::Limits{rest.size(), kCsgNestingLimit});
  if (!decoded) return std::nullopt;
  return std::move(decoded->value);
}

// Content is always supplied by the caller: an embedded message is not picked up here, so to check
// one the caller extracts it and passes it in.
std::expected<ValidatedCsg, CsgError> validate_csg(ByteSpan csg, ContentSource content,
                                                   const RequiredSigner& required) {
  // A bare signature has no envelope, so exactly 64 bytes gets its own error, while 63 bytes is
  // too short.
  if (csg.size() == kSignatureSize) return std::unexpected<CsgError>(CsgError::LegacyFormat{});
  if (csg.size() < kSignatureSize) return std::unexpected<CsgError>(CsgError::TooShort{});
  const ByteSpan signed_bytes = csg.subspan(kSignatureSize);
  auto envelope = parse_envelope(signed_bytes);
  if (!envelope) return std::unexpected(envelope.error());
  if (envelope->hashtype != "sha256") return std::unexpected<CsgError>(CsgError::UnsupportedHashType{envelope->hashtype});
  auto embedded = identity::Identity::from_public_key(envelope->pubkey);
  if (!embedded) return std::unexpected<CsgError>(CsgError::InvalidSignerPublicKey{embedded.error().message()});
  // Ties the stated signer to the embedded key, since the signer must equal that key's hash. The
  // comparisons with the required signer below rely on this.
  if (embedded->hash().bytes != envelope->signer) return std::unexpected<CsgError>(CsgError::SignerMismatch{});

  // With no required signer, the envelope has to agree only with its own embedded key. A required
  // identity brings its own key for the check; a required hash has no key, so the embedded one,
  // already matched to that hash, stays in use.
  const identity::Identity* verifier = &*embedded;
  if (const auto* id = std::get_if<std::reference_wrapper<const identity::Identity>>(&required)) {
    if (id->get().hash().bytes != envelope->signer) return std::unexpected<CsgError>(CsgError::WrongSigner{});
    verifier = &id->get();
  } else if (const auto* hash = std::get_if<wire::IdentityHash>(&required)) {
    if (hash->bytes != envelope->signer) return std::unexpected<CsgError>(CsgError::WrongSigner{});
  }
  auto digest = sha256_reader(content);
  if (!digest) return std::unexpected(digest.error());
  // Compared before the signature, so altered content is reported as a hash mismatch. Both checks
  // must pass, because the signature covers the stored digest and not the content.
  if (*digest != envelope->hash) return std::unexpected<CsgError>(CsgError::HashMismatch{});
  if (!verifier->verify(signed_bytes, csg.first(kSignatureSize))) return std::unexpected<CsgError>(CsgError::InvalidSignature{});
  return ValidatedCsg{std::move(envelope->meta), envelope->signer, envelope->hash, envelope->pubkey};
}

// Signs the file content directly, with no envelope or metadata around it. The result names no
// signer, so validate_legacy_signature has to be given the identity, and the whole file must fit
// within the size limit.
std::expected<crypto::Ed25519Signature, CsgError> create_raw_signature(const identity::Identity& identity,
                                                                       const platform::Fd& file) {
  if (!identity.has_private_key()) return std::unexpected<CsgError>(CsgError::NoPrivateKey{});
  auto content = platform::file::read_all(file, kWholeContentLimit);
  if (!content) return std::unexpected<CsgError>(CsgError::Io{content.error()});
  auto signature = identity.sign(*content);
  if (!signature) return std::unexpected<CsgError>(CsgError::NoPrivateKey{});
  return *signature;
}

std::expected<void, CsgError> validate_legacy_signature(ByteSpan signature, const platform::Fd& file,
                                                        const identity::Identity& identity) {
  if (signature.size() != kSignatureSize) return std::unexpected<CsgError>(CsgError::TooShort{});
  auto content = platform::file::read_all(file, kWholeContentLimit);
  if (!content) return std::unexpected<CsgError>(CsgError::Io{content.error()});
  // Verifies over the full content, mirroring create_raw_signature, so there is no separate digest
  // comparison and altered content shows up as an invalid signature.
  if (!identity.verify(*content, signature)) return std::unexpected<CsgError>(CsgError::InvalidSignature{});
  return {};
}

}  // namespace cvn::tools::cvnid
