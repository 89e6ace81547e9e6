// What the identity tool reads from user-supplied files and text, one selector byte first:
//   0: a signature file: the envelope, then the whole check against content given before it
//      ([content length u16][content][signature file]);
//   1: an encrypted file's content, decrypted with a fixed identity;
//   2: chunked ciphertext with a chunk length from the input ([length u16][ciphertext]);
//   3: the armour and base256 forms the tool prints for signature bytes: every body line is 64
//      glyphs wide and the glyphs read back to the bytes;
//   4: typed base32 and hash text: what decodes encodes to a form that decodes the same.
// (Metadata files are not here: their recursive section type does not compile with clang over
// libstdc++ 12.)
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "../input.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/base64.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/tools/commands/cvnid/b256.hpp"
#include "cvn/tools/commands/cvnid/csg.hpp"
#include "cvn/tools/commands/cvnid/encryption.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace {

using cvn::fuzz::check;
namespace cvnid = cvn::tools::cvnid;

// A fixed identity: its 64 private-key bytes are 1, 2, .. 64.
const cvn::identity::Identity& own() {
  static const cvn::identity::Identity id = [] {
    std::array<std::uint8_t, 64> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    auto made = cvn::identity::Identity::from_private_key(key);
    check(made.has_value());
    return std::move(*made);
  }();
  return id;
}

void signature_file(cvn::fuzz::Input& in) {
  const auto content = in.sized();
  const auto csg = in.rest();
  if (auto envelope = cvnid::parse_envelope(csg)) {
    check(!envelope->hashtype.empty());
  } else {
    (void)envelope.error().message();
  }
  (void)cvnid::extract_signed_csg_data(csg);
  for (int required = 0; required < 2; ++required) {
    cvnid::RequiredSigner signer;
    if (required == 1) signer = std::cref(own());
    auto checked = cvnid::validate_csg(csg, cvnid::ContentSource(content), signer);
    if (!checked) {
      (void)checked.error().message();
      continue;
    }
    // Only the holder of the fixed key signs for it, and the stored seeds are the only such files.
    if (required == 1) check(checked->signer == own().hash().bytes);
  }
}

void encrypted_file(cvn::ByteSpan ciphertext) {
  if (auto plain = cvnid::decrypt_content(own(), ciphertext)) check(plain->size() <= ciphertext.size());
}

void chunks(cvn::fuzz::Input& in) {
  const std::size_t length = 1 + in.u16() % 2048;
  const auto ciphertext = in.rest();
  if (auto plain = cvnid::decrypt_ciphertext_chunks(own(), ciphertext, length)) {
    check(plain->size() <= ciphertext.size());
  }
}

void armour(cvn::ByteSpan bytes) {
  static const std::map<std::string_view, std::uint8_t> glyphs = [] {
    std::map<std::string_view, std::uint8_t> m;
    for (std::size_t i = 0; i < 256; ++i) m.emplace(cvnid::B256()[i], static_cast<std::uint8_t>(i));
    check(m.size() == 256);
    return m;
  }();
  const std::string b256 = cvnid::b256rep(bytes);
  check(cvnid::is_valid_utf8(b256));
  check(cvnid::char_count(b256) == bytes.size());
  // Glyph by glyph, back to the bytes.
  std::string_view rest = b256;
  for (const std::uint8_t b : bytes) {
    const std::size_t n = cvnid::byte_length_of_chars(rest, 1);
    const auto it = glyphs.find(rest.substr(0, n));
    check(it != glyphs.end() && it->second == b);
    rest.remove_prefix(n);
  }
  check(rest.empty());
  for (const std::string& block : {cvnid::wrap_csg_str(b256), cvnid::wrap_csg(cvn::platform::base64::encode(bytes))}) {
    std::string_view text = block;
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      const std::string_view line = text.substr(0, lf);
      check(cvnid::char_count(line) == 64);
      if (lf == std::string_view::npos) break;
      text.remove_prefix(lf + 1);
    }
  }
}

void typed_text(std::string_view text) {
  if (auto decoded = cvnid::decode_base32(text)) {
    check(cvnid::decode_base32(cvnid::encode_base32(*decoded)) == decoded);
  }
  if (auto hash = cvnid::parse_hash16(text)) {
    check(text.size() == 32);
    check(cvnid::pretty_hash(*hash).size() == 34);
  }
  const std::string lossy = cvnid::lossy_utf8(text);
  check(cvnid::is_valid_utf8(lossy));
  if (cvnid::is_valid_utf8(text)) check(lossy == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size > 64 * 1024) return 0;
  cvn::fuzz::Input in(data, size);
  switch (in.u8() % 5) {
    case 0:
      signature_file(in);
      break;
    case 1:
      encrypted_file(in.rest());
      break;
    case 2:
      chunks(in);
      break;
    case 3:
      armour(in.rest());
      break;
    default:
      typed_text(cvn::fuzz::Input::text(in.rest()));
      break;
  }
  return 0;
}
