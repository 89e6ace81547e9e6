/*
 * Encrypts and decrypts real files in a temporary directory and checks the bytes, sizes, status
 * codes, console text and output paths that result. The fixture supplies the directory and a key
 * pair, `pattern` fills the inputs, and a Captured collects what a call prints. Ciphertext is made
 * within the test that decrypts it, so the encrypting call has to succeed first. Status 0 is
 * success; an output that already exists gives 11 unless `force` is set, and output onto the input
 * gives 11 even then.
 */
#include "cvn/tools/commands/cvnid/encryption.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "cvn/test/support.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"

namespace cvnid_encryption_test {

using namespace cvn::tools::cvnid;
using cvn::identity::Identity;
namespace fs = std::filesystem;

namespace {

// The streams come first because members are built in declaration order and `console` is made from
// them.
struct Captured {
  std::ostringstream out, err;
  Console console{out, err};
};

// The seed is fixed, so equal sizes give equal bytes and a shorter pattern is a prefix of a longer
// one; tests call it again for the expected value. The multiply wraps modulo 2^32, and the top
// byte is used because the low bits of such a generator repeat quickly.
cvn::Bytes pattern(std::size_t n) {
  cvn::Bytes b(n);
  std::uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

std::uint64_t size_of(const fs::path& p) { return fs::file_size(p); }

class CvnidEncryption : public ::testing::Test {
 protected:
  cvn::test::TempDir dir;
  Identity id = Identity::generate();
  std::string path(const char* name) const { return (dir.path() / name).string(); }
};

}  // namespace

TEST_F(CvnidEncryption, ChunkedFileEncryptsToItsSizeAndDecryptsByteForByte) {
  // One byte over a full chunk makes a full block and a 96-byte block; the whole-file attempt fails
  // and the chunked attempt reads it back. A file of exactly one chunk is a single block.
  const struct {
    std::size_t plain;
    // A block of n plain bytes takes 96 + 16 * (n / 16) bytes: 17 gives 112, and one byte past a
    // full chunk adds 96 to 16'777'312. Empty input makes no block, hence 0 and not 96.
    std::uint64_t encrypted;
  } cases[] = {{16'777'217, 16'777'408}, {16'777'216, 16'777'312}, {17, 112}, {0, 0}};
  for (const auto& k : cases) {
    const std::string input = path("plain.bin");
    cvn::test::put_file(input, pattern(k.plain));
    Captured enc;
    ASSERT_EQ(encrypt_file(id, input, Args{}, enc.console), 0) << enc.err.str();
    EXPECT_EQ(enc.out.str(), "File " + input + " encrypted for " + pretty_hash(id.hash().bytes) + " to " + input +
                                 ".cxe\n");
    EXPECT_EQ(size_of(input + ".cxe"), k.encrypted) << k.plain;

    // The default output would be plain.bin, which still exists, so decryption needs another name
    // to avoid status 11.
    Args args;
    args.write = path("back.bin");
    Captured dec;
    ASSERT_EQ(decrypt_file(id, input + ".cxe", args, dec.console), 0) << dec.err.str();
    EXPECT_EQ(dec.out.str(), "File " + input + ".cxe decrypted with " + pretty_hash(id.hash().bytes) + " to " +
                                 *args.write + "\n");
    auto cmp = cvn::test::run_command("cmp '" + input + "' '" + *args.write + "'");
    EXPECT_EQ(cmp.exit_code, 0) << k.plain << ": " << cmp.output;
    // The next round uses the same names without `force`, so leftovers would make it fail with 11.
    fs::remove(input + ".cxe");
    fs::remove(*args.write);
  }
}

TEST_F(CvnidEncryption, PipedInputIsReadInFullChunksAndRoundTrips) {
  const std::string fifo = path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const cvn::Bytes data = pattern(16'777'216 + 5000);
  // The writer feeds the pipe in small pieces, so every read on the other end comes back short.
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until a reader opens it, so this must run beside
    // `encrypt_file` and not before it. Closing the descriptor at the end is what gives the reader
    // its end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < data.size();) {
      // 4093 is odd, so the pieces do not line up with the end of the 16'777'216-byte chunk.
      const std::size_t n = std::min<std::size_t>(4093, data.size() - at);
      const ssize_t w = ::write(fd, data.data() + at, n);
      ASSERT_GT(w, 0);
      at += static_cast<std::size_t>(w);
    }
    ::close(fd);
  });
  Args args;
  args.write = path("piped.cxe");
  Captured enc;
  const auto status = encrypt_file(id, fifo, args, enc.console);
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  writer.join();
  ASSERT_EQ(status, 0) << enc.err.str();
  // 5000 / 16 is 312, so the second block is 96 + 4992 = 5088 bytes and the file 16'782'400.
  // Blocks cut at the short reads would add overhead and make it larger.
  EXPECT_EQ(size_of(*args.write), 16'777'312u + 96u + 16u * (5000 / 16));

  Args back;
  back.write = path("piped.out");
  Captured dec;
  ASSERT_EQ(decrypt_file(id, *args.write, back, dec.console), 0) << dec.err.str();
  EXPECT_EQ(cvn::test::get_file(*back.write), data);
}

TEST_F(CvnidEncryption, OutputOntoTheInputIsRefusedEvenWhenForced) {
  const cvn::Bytes original = pattern(1000);
  const std::string input = path("data.bin");
  cvn::test::put_file(input, original);
  // The link has a different path text but leads to the same file, so comparing texts would not
  // catch it.
  fs::create_symlink(input, dir.path() / "alias");

  for (const std::string& target : {input, path("alias")}) {
    Args args;
    args.write = target;
    args.force = true;
    Captured c;
    EXPECT_EQ(encrypt_file(id, input, args, c.console), 11);
    EXPECT_EQ(c.err.str(), "Output file " + target + " already exists. Not overwriting.\n");
    EXPECT_EQ(cvn::test::get_file(input), original);
  }

  // An upper-case extension keeps the name, so the default output is the input itself.
  Args to_upper;
  to_upper.write = path("photo.CXE");
  Captured c;
  ASSERT_EQ(encrypt_file(id, input, to_upper, c.console), 0);
  const cvn::Bytes ciphertext = cvn::test::get_file(*to_upper.write);
  Args forced;
  forced.force = true;
  Captured d;
  EXPECT_EQ(decrypt_file(id, *to_upper.write, forced, d.console), 11);
  EXPECT_EQ(d.err.str(), "Output file " + *to_upper.write + " already exists. Not overwriting.\n");
  EXPECT_EQ(cvn::test::get_file(*to_upper.write), ciphertext);
  // Named elsewhere, the same upper-case file decrypts.
  forced.write = path("photo.out");
  EXPECT_EQ(decrypt_file(id, *to_upper.write, forced, d.console), 0);
  EXPECT_EQ(cvn::test::get_file(*forced.write), original);
}

TEST_F(CvnidEncryption, ExistingOutputNeedsForce) {
  const std::string input = path("a.txt");
  cvn::test::put_file(input, pattern(10));
  cvn::test::put_file(input + ".cxe", cvn::Bytes{9});
  Captured c;
  EXPECT_EQ(encrypt_file(id, input, Args{}, c.console), 11);
  EXPECT_EQ(cvn::test::get_file(input + ".cxe"), cvn::Bytes{9});
  Args forced;
  forced.force = true;
  forced.stdout_flag = true;
  Captured f;
  EXPECT_EQ(encrypt_file(id, input, forced, f.console), 0);
  EXPECT_EQ(f.out.str(), "");  // the success line is left out, the file is written
  // 10 / 16 is 0, so the block has the minimum 96 bytes, in place of the single byte 9.
  EXPECT_EQ(size_of(input + ".cxe"), 96u);

  EXPECT_EQ(decrypt_file(id, input + ".cxe", Args{}, c.console), 11);
  EXPECT_EQ(decrypt_file(id, input + ".cxe", forced, f.console), 0);
  EXPECT_EQ(cvn::test::get_file(input), pattern(10));
}

TEST_F(CvnidEncryption, FailuresReportTheirStatus) {
  const std::string input = path("m.txt");
  cvn::test::put_file(input, pattern(50));
  Captured c;
  ASSERT_EQ(encrypt_file(id, input, Args{}, c.console), 0);

  const Identity other = Identity::generate();
  Args args;
  args.write = path("out.txt");
  Captured wrong;
  EXPECT_EQ(decrypt_file(other, input + ".cxe", args, wrong.console), 12);
  EXPECT_EQ(wrong.err.str(), "Data could not be decrypted with the specified Identity\n");
  EXPECT_FALSE(fs::exists(*args.write));

  Captured pub;
  EXPECT_EQ(decrypt_file(*Identity::from_public_key(id.get_public_key()), input + ".cxe", args, pub.console), 4);
  EXPECT_EQ(pub.err.str(), "Specified Identity does not hold a private key. Cannot decrypt.\n");

  Captured name;
  // The Identity is right here; status 7 comes from the name, which lacks the encrypted extension.
  EXPECT_EQ(decrypt_file(id, input, args, name.console), 7);
  EXPECT_EQ(name.err.str(), "The file " + input + " does not appear to be a Corvane encrypted file\n");

  Captured missing;
  EXPECT_EQ(encrypt_file(id, path("nope"), Args{}, missing.console), 6);
  EXPECT_TRUE(missing.err.str().starts_with("Input file " + path("nope") + " not found: ")) << missing.err.str();
  EXPECT_EQ(decrypt_file(id, path("nope.cxe"), Args{}, missing.console), 6);

  // A public identity is enough to encrypt; an unwritable output is 253.
  Args unwritable;
  unwritable.write = path("no/such/dir.cxe");
  Captured w;
  EXPECT_EQ(encrypt_file(*Identity::from_public_key(id.get_public_key()), input, unwritable, w.console), 253);
  EXPECT_TRUE(w.err.str().starts_with("Could not open output file " + *unwritable.write + " for writing: "));
}

TEST_F(CvnidEncryption, ChunkSplittingDecryptsEachPieceOnItsOwn) {
  auto a = id.encrypt(pattern(40));
  auto b = id.encrypt(pattern(33));
  ASSERT_TRUE(a && b);
  // One chunk size has to fit both pieces. 40 / 16 and 33 / 16 are both 2, so each takes 96 + 32 =
  // 128 bytes.
  ASSERT_EQ(a->size(), b->size());
  cvn::Bytes joined = *a;
  joined.insert(joined.end(), b->begin(), b->end());
  auto plain = decrypt_ciphertext_chunks(id, joined, a->size());
  ASSERT_TRUE(plain);
  cvn::Bytes expected = pattern(40);
  const cvn::Bytes tail = pattern(33);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(*plain, expected);
  // At 129 the first piece takes a byte of the second and leaves it 127, so neither is a whole
  // block.
  EXPECT_FALSE(decrypt_ciphertext_chunks(id, joined, a->size() + 1));
}

// The extension comes out of the file name only: a directory named like an encrypted file keeps
// its name, and the output lands beside the input, not in a look-alike directory.
TEST_F(CvnidEncryption, DefaultDecryptionOutputStaysInTheInputsDirectory) {
  fs::create_directory(dir.path() / "box.cxe");
  // This directory exists so that stripping the extension from the whole path would write box/a.b
  // successfully and be noticed below. The right result turns a.cxe.b.cxe into a.b, losing both
  // extensions, inside box.cxe.
  fs::create_directory(dir.path() / "box");
  const std::string input = (dir.path() / "box.cxe" / "a.cxe.b").string();
  cvn::test::put_file(input, pattern(10));
  Captured e;
  ASSERT_EQ(encrypt_file(id, input, Args{}, e.console), 0) << e.err.str();
  Captured d;
  ASSERT_EQ(decrypt_file(id, input + ".cxe", Args{}, d.console), 0) << d.err.str();
  EXPECT_EQ(cvn::test::get_file((dir.path() / "box.cxe" / "a.b").string()), pattern(10));
  EXPECT_FALSE(fs::exists(dir.path() / "box" / "a.b"));
}

}  // namespace cvnid_encryption_test
