// The interface access key: derivation checked against Python's HKDF and nacl, the roles of name
// and passphrase, the salt constant, and the key's signature.
#include <gtest/gtest.h>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/ifac.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"

namespace cvn::identity::ifac::ifac_test {
namespace {

namespace hex = platform::hex;

// Copies the key into a plain byte vector, so that keys from separate derivations can be compared
// with EXPECT_EQ and EXPECT_NE.
Bytes key_bytes(const IfacKey& k) { return Bytes(k.span().begin(), k.span().end()); }

// Turns one input into a shell argument for the script. Hex inside quotes keeps spaces and
// non-ASCII text intact: "mesh-net" becomes '6d6573682d6e6574'. An absent value becomes a bare
// dash, which hex cannot contain, so absent and present inputs stay apart.
std::string arg(std::optional<std::string_view> s) {
  return s ? "'" + hex::encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size())) + "'" : "-";
}

TEST(IfacKey, SaltConstantIsItsHexText) {
  EXPECT_EQ(hex::encode(kIfacSalt), kIfacSaltHex);
  const std::string_view origin = "Corvane interface access key salt";
  EXPECT_EQ(crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(origin.data()), origin.size())), kIfacSalt);
}

TEST(IfacKey, MatchesPythonDerivationAndSignature) {
  using Opt = std::optional<std::string_view>;
  // The pairs cover both inputs, each one alone, neither, and a name with non-ASCII characters,
  // which is passed on as its raw bytes.
  for (const auto& [name, pass] : std::vector<std::pair<Opt, Opt>>{
           {"mesh-net", "secret words"}, {"mesh-net", std::nullopt}, {std::nullopt, "secret words"},
           {std::nullopt, std::nullopt}, {"", ""}, {"ünï", std::nullopt}}) {
    SCOPED_TRACE(std::string(name.value_or("<none>")) + "/" + std::string(pass.value_or("<none>")));
    const IfacKey key = derive_ifac_key(name, pass);
    auto py = test::run_python("announce_crosscheck.py", "ifac " + arg(name) + " " + arg(pass) + " " + std::string(kIfacSaltHex));
    ASSERT_EQ(py.exit_code, 0) << py.output;
    const auto sig = ifac_signature(key.span()).value();
    const auto identity = Identity::from_private_key(key.span()).value();
    // The script prints the key, the signature and the Ed25519 public key as hex, parted by single
    // spaces and ended by a newline. The whole output is compared, so one extra printed line fails
    // the case.
    const std::string expected = hex::encode(key.span()) + " " + hex::encode(sig) + " " +
                                 hex::encode(identity.ed25519_public_key().to_bytes()) + "\n";
    EXPECT_EQ(py.output, expected);
    EXPECT_TRUE(identity.verify(crypto::sha256(key.span()), sig));
    EXPECT_FALSE(identity.verify(key.span(), sig)) << "the digest is signed, not the key";
  }
}

TEST(IfacKey, NameAndPassphraseHaveTheirOwnRoles) {
  const Bytes both = key_bytes(derive_ifac_key("alpha", "beta"));
  EXPECT_EQ(key_bytes(derive_ifac_key("alpha", "beta")), both) << "deterministic";
  EXPECT_NE(key_bytes(derive_ifac_key("beta", "alpha")), both);
  EXPECT_NE(key_bytes(derive_ifac_key("alpha", std::nullopt)), key_bytes(derive_ifac_key(std::nullopt, "beta")));
  // The same text alone gives the same key whichever role it has: the material is the same.
  EXPECT_EQ(key_bytes(derive_ifac_key("alpha", std::nullopt)), key_bytes(derive_ifac_key(std::nullopt, "alpha")));
  EXPECT_NE(key_bytes(derive_ifac_key(std::nullopt, std::nullopt)), key_bytes(derive_ifac_key("", std::nullopt)));
  // A key one byte short of 64 yields no signature.
  EXPECT_FALSE(ifac_signature(Bytes(63, 1)).has_value());
}

}  // namespace
}  // namespace cvn::identity::ifac::ifac_test
