// File encryption for an identity and decryption with its private key: a `.cxe` file is the plain
// concatenation of one identity-encryption block per plaintext chunk of at most 16 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/tools/commands/cvnid/args.hpp"
#include "cvn/tools/commands/cvnid/console.hpp"

namespace cvn::tools::cvnid {

inline constexpr std::size_t kEncryptChunkSize = 16'777'216;
// The encrypted size of a full chunk: ephemeral key 32, IV 16, padded ciphertext, HMAC 32.
inline constexpr std::size_t kEncryptedChunkSize = kEncryptChunkSize + 96;
// Decryption holds the whole encrypted file; larger files are refused as unreadable.
inline constexpr std::size_t kDecryptInputLimit = std::size_t{1} << 34;

std::uint8_t encrypt_file(const identity::Identity& identity, const std::string& path, const Args& args,
                          Console& console);
std::uint8_t decrypt_file(const identity::Identity& identity, const std::string& path, const Args& args,
                          Console& console);
// Each `chunk_length` piece decrypted on its own; nullopt as soon as one fails.
std::optional<Bytes> decrypt_ciphertext_chunks(const identity::Identity& identity, ByteSpan ciphertext,
                                               std::size_t chunk_length);
// The plaintext of an encrypted file's whole content: one token, or a run of chunks of either
// size the tool has written; nullopt when none of these decrypts.
std::optional<Bytes> decrypt_content(const identity::Identity& identity, ByteSpan ciphertext);

}  // namespace cvn::tools::cvnid
