// The identity tool's look-ups behind a hash: the known-destinations file as the tool reads it,
// the scan of recent announces, the request deadline and the retained mark.
#include "cvn/tools/commands/cvnid/network.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/known_destinations.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::tools::cvnid::network_test {
namespace {

namespace fs = std::filesystem;
namespace msgpack = platform::msgpack;
using Value = msgpack::Value;

// Copies the leading 16 bytes, so the span must hold at least that many; nothing here checks its
// length.
Hash16 hash_of(ByteSpan bytes) {
  Hash16 h{};
  std::copy_n(bytes.begin(), h.size(), h.begin());
  return h;
}

Value bin(ByteSpan b) { return Value::bin(b); }

// An entry of the legacy layout: [time, packet hash, public key, app data].
Value entry(Value key) { return Value(Value::Array{Value(1.5), Value::bin(Bytes(32, 7)), std::move(key), Value()}); }

// A temporary configuration directory whose args() point the code under test at it. The
// constructor creates only the storage directory, so the file itself is absent until a put; a test
// that wants a missing file simply skips that call. put_bytes stores raw bytes, which lets a test
// write content the encoder would not produce.
class KnownFile {
 public:
  KnownFile() {
    args_.config = dir_.path().string();
    fs::create_directories(dir_.path() / "storage");
  }
  const Args& args() const { return args_; }
  fs::path path() const { return dir_.path() / "storage" / "known_destinations"; }
  void put(const Value& v) const { put_bytes(msgpack::encode(v)); }
  void put_bytes(ByteSpan b) const { test::put_file(path(), b); }

 private:
  test::TempDir dir_;
  Args args_;
};

TEST(CvnidRecall, KnownDestinationsFileIsMatchedByKeyOrByIdentityHash) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  const auto a_key = a.get_public_key();
  const auto b_key = b.get_public_key();
  const Hash16 a_dest = hash_of(identity::Destination::hash_from_name_and_identity("app.x", a.hash()).bytes);
  const Hash16 b_dest = hash_of(identity::Destination::hash_from_name_and_identity("app.x", b.hash()).bytes);
  const Hash16 a_id = a.hash().bytes;
  // One byte short of a's full public key, so no identity can be built from it.
  const Bytes short_key(a_key.begin(), a_key.begin() + 63);
  const Hash16 text_hash{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  // The byte 0xff cannot occur in UTF-8, so this text has the right length but is not a valid str.
  Hash16 bad_text = text_hash;
  bad_text[3] = 0xff;
  // A str public key is read as its bytes: 63 of them make no identity.
  const std::string ascii_key(63, 'k');

  // NotFound is a successful result that holds no identity, while Status8 is an error result; the
  // two must not be mixed up when a lookup fails.
  enum Outcome { NotFound, FoundA, FoundB, Status8 };
  struct Case {
    const char* what;
    std::optional<Value> file;  // nothing: no file at all
    Hash16 wanted;
    Outcome outcome;
  };
  // A file entry can match in two ways: its key equals the wanted hash, or its public key hashes
  // to it. A match by key is not checked against the public key, so with a_id filed over b's key
  // the answer is b. For the same reason a 63-byte public key is an error only under the wanted
  // hash; under another key the entry is skipped and the scan goes on to the next one.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, a_dest, NotFound},
      {"not a map", Value(Value::Array{bin(a_dest), entry(bin(a_key))}), a_dest, NotFound},
      {"keyed by the destination", Value(Value::Map{{bin(a_dest), entry(bin(a_key))}}), a_dest, FoundA},
      {"str key of 16 bytes", Value(Value::Map{{Value(std::string(text_hash.begin(), text_hash.end())), entry(bin(a_key))}}),
       text_hash, FoundA},
      {"str key that is not UTF-8", Value(Value::Map{{Value(std::string(bad_text.begin(), bad_text.end())), entry(bin(a_key))}}),
       bad_text, NotFound},
      {"public key as str", Value(Value::Map{{bin(b_dest), entry(Value(std::string(ascii_key.begin(), ascii_key.end())))}}),
       b_dest, Status8},
      {"identity hash under another key", Value(Value::Map{{bin(b_dest), entry(bin(a_key))}}), a_id, FoundA},
      // Both entries name a_id, the first by its key, the second by its public key's hash.
      {"first match in file order wins",
       Value(Value::Map{{bin(a_id), entry(bin(b_key))}, {bin(b_dest), entry(bin(a_key))}}), a_id, FoundB},
      {"first match in file order wins, swapped",
       Value(Value::Map{{bin(b_dest), entry(bin(a_key))}, {bin(a_id), entry(bin(b_key))}}), a_id, FoundA},
      {"63-byte key under the wanted hash", Value(Value::Map{{bin(a_dest), entry(bin(short_key))}}), a_dest, Status8},
      {"63-byte key elsewhere is passed over",
       Value(Value::Map{{bin(b_dest), entry(bin(short_key))}, {bin(a_dest), entry(bin(a_key))}}), a_dest, FoundA},
      {"short entries and other shapes are passed over",
       Value(Value::Map{{bin(a_dest), Value(Value::Array{Value(1), Value(2)})},
                        {bin(a_dest), Value(7)},
                        {bin(a_dest), entry(Value(5))},
                        {bin(b_dest), entry(bin(a_key))}}),
       a_id, FoundA},
      {"no entry names it", Value(Value::Map{{bin(b_dest), entry(bin(b_key))}}), a_dest, NotFound},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the case without a file does not see what an earlier one wrote.
    KnownFile known;
    if (c.file) known.put(*c.file);
    auto r = recall_identity_from_legacy_known_destinations(c.wanted, known.args());
    switch (c.outcome) {
      case NotFound:
        ASSERT_TRUE(r) << c.what;
        EXPECT_FALSE(r->has_value()) << c.what;
        break;
      case FoundA:
      case FoundB:
        // Two layers are tested: r is false on an error, *r is false when nothing was found. Both
        // must hold before the identity is read below.
        ASSERT_TRUE(r && *r) << c.what;
        EXPECT_EQ((*r)->hash(), (c.outcome == FoundA ? a : b).hash()) << c.what;
        // The file stores public keys only, so a recalled identity can never come with a private
        // half.
        EXPECT_FALSE((*r)->has_private_key()) << c.what;
        break;
      case Status8:
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().status, 8);
        EXPECT_TRUE(r.error().message.starts_with("Invalid hexadecimal hash provided: ")) << r.error().message;
        break;
    }
  }
}

TEST(CvnidRecall, DamagedFilesAreNotFound) {
  const Identity a = Identity::generate();
  // In MessagePack 0xc1 is an unused code, and 0xdf with four 0xff bytes announces a map of
  // 4294967295 pairs with none behind it. The reader must give up on the missing data instead of
  // trusting the count. The last content is an empty file.
  for (const Bytes& content : {Bytes{0xc1}, Bytes{0xdf, 0xff, 0xff, 0xff, 0xff}, Bytes{}}) {
    KnownFile known;
    known.put_bytes(content);
    auto r = recall_identity_from_legacy_known_destinations(a.hash().bytes, known.args());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  // A file nested deeper than the reader allows is not found either, and does not crash.
  Bytes deep(5000, 0x91);
  // Each 0x91 opens an array of one element, and this nil fills the innermost. The 5000 levels
  // thus form a complete value, so the depth is what stops the reader and not a truncated end.
  deep.push_back(0xc0);
  KnownFile known;
  known.put_bytes(deep);
  auto r = recall_identity_from_legacy_known_destinations(a.hash().bytes, known.args());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// A row may name the wanted destination and still carry no public key, which gives nothing to
// build an identity from. The scan has to pass it and go on: in the first case the answer for
// dest_a is the third row, behind a keyless row for the same destination and a row of b.
TEST(CvnidRecall, RecentAnnounceRowsWithoutAKeyDoNotEndTheScan) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  const auto dest_a = identity::Destination::hash_from_name_and_identity("cvn.id", a.hash());
  // A null id leaves public_key unset, which is what makes a row keyless.
  auto row = [](const wire::DestHash& dest, const Identity* id) {
    transport::AnnounceRpcEntry r;
    r.destination = dest;
    if (id != nullptr) r.public_key = id->get_public_key();
    return r;
  };
  const auto keyless = row(dest_a, nullptr);
  const auto other = row(identity::Destination::hash_from_name_and_identity("cvn.id", b.hash()), &b);
  const auto of_a = row(dest_a, &a);
  struct Case {
    const char* what;
    std::vector<transport::AnnounceRpcEntry> rows;
    Hash16 wanted;
    std::optional<wire::IdentityHash> found;
  };
  const std::vector<Case> cases = {
      {"by destination after a keyless row", {keyless, other, of_a}, dest_a.bytes, a.hash()},
      {"by identity hash after a keyless row", {keyless, of_a}, a.hash().bytes, a.hash()},
      {"only a keyless row", {keyless}, dest_a.bytes, std::nullopt},
      {"no row names it", {other}, a.hash().bytes, std::nullopt},
      {"no rows", {}, a.hash().bytes, std::nullopt},
  };
  for (const Case& c : cases) {
    auto id = identity_from_recent_announces(c.rows, c.wanted);
    // Compares presence first and leaves the test on a mismatch, so c.found is dereferenced below
    // only when it holds a value.
    ASSERT_EQ(id.has_value(), c.found.has_value()) << c.what;
    if (id) {
      EXPECT_EQ(id->hash(), *c.found) << c.what;
    }
  }
}

TEST(CvnidRequest, DeadlineSaturatesAndNeverComesEarly) {
  const platform::Instant now = platform::system_clock().now();
  const double inf = std::numeric_limits<double>::infinity();
  // Zero, negative and NaN timeouts all give `now` itself. NaN needs its own row because every
  // ordered comparison with it is false, so a plain test for a negative value would let it
  // through.
  EXPECT_EQ(request_deadline(now, 0.0), now);
  EXPECT_EQ(request_deadline(now, -3.0), now) << "a negative timeout counts as 0";
  EXPECT_EQ(request_deadline(now, std::nan("")), now);
  EXPECT_EQ(request_deadline(now, 2.5), now + std::chrono::milliseconds(2500));
  // The smallest value sits just past a limit: 9.3e9 seconds are 9.3e18 nanoseconds, while a
  // signed 64-bit count ends near 9.22e18. Converting such a number without a check could wrap
  // into the past, and the request would expire before it began.
  for (double huge : {1.8e19, 1e300, inf, 9.3e9}) {
    const platform::Instant d = request_deadline(now, huge);
    // 24 * 365 * 200 hours are about 200 years. This check tells a wrapped deadline from a late
    // one; the next pins the exact ceiling.
    EXPECT_GT(d, now + std::chrono::hours(24 * 365 * 200)) << huge << " must not time out at once";
    EXPECT_EQ(d, platform::Instant::max()) << huge;
  }
}

TEST(CvnidRetain, KnownDestinationsFileIsRewrittenOnlyWhenAnEntryIsMarked) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  KnownFile known;
  identity::KnownDestinations table;
  identity::KnownDestination d;
  d.public_key = a.get_public_key();
  table.entries()[identity::Destination::hash_from_name_and_identity("app.x", a.hash())] = d;
  ASSERT_TRUE(table.save(known.path().string()));
  // Equal bytes alone would not show that a file was written again with the same content. A
  // rewrite that replaces the file gives the name a new inode, so comparing numbers reveals it.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(known.path().c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = test::get_file(known.path());
  const auto first_inode = inode();

  // The table holds one entry, for a, so asking for b marks nothing.
  retain_identity_in_known_destinations_file(known.args(), b.hash());
  EXPECT_EQ(test::get_file(known.path()), before);
  EXPECT_EQ(inode(), first_inode) << "nothing marked, nothing written";

  retain_identity_in_known_destinations_file(known.args(), a.hash());
  // Read back through the library's own loader, which shows that the rewritten file is still valid
  // as well as marked.
  auto reloaded = identity::KnownDestinations::load(known.path().string());
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->entries().size(), 1u);
  EXPECT_TRUE(reloaded->entries().begin()->second.retained);

  // A file that does not load is left alone.
  known.put_bytes(Bytes{0xc1, 0x00});
  retain_identity_in_known_destinations_file(known.args(), a.hash());
  EXPECT_EQ(test::get_file(known.path()), (Bytes{0xc1, 0x00}));
}

// The process's peak resident size in bytes.
std::uint64_t peak_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in units of 1024 bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

TEST(CvnidRecall, FileOfOneByteElementsIsWalkedWithoutATreeOfIt) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  const auto a_key = a.get_public_key();
  const Hash16 b_dest = hash_of(identity::Destination::hash_from_name_and_identity("app.x", b.hash()).bytes);
  // {b_dest: [nil × 16 Mi], a_id: [.., .., a_key, nil]}: a tree of it would take some forty
  // times its 16 MiB; walked, it costs little beyond the bytes read.
  constexpr std::uint32_t kNils = 16u << 20;
  msgpack::Writer w;
  // Only the headers and the first key are written here. The array's elements are appended as raw
  // nil bytes below, which completes the first pair without building 16 Mi values in the test
  // itself.
  w.map_header(2).bin(b_dest).array_header(kNils);
  Bytes content = w.take();
  content.resize(content.size() + kNils, 0xc0);
  // The wrapping array and map hold one element each, so each header takes a single byte; that is
  // why two bytes are dropped when this is appended.
  const Bytes second = msgpack::encode(Value(Value::Array{Value(Value::Map{{bin(a.hash().bytes), entry(bin(a_key))}})}));
  // The pair after the long array: the map entry's key and value, without the wrapping array and map headers.
  content.insert(content.end(), second.begin() + 2, second.end());
  KnownFile known;
  known.put_bytes(content);
  content = Bytes();
  // The peak is a high-water mark that does not fall when memory is freed, so the difference shows
  // only what the recall needs beyond the highest point reached so far.
  const std::uint64_t before = peak_rss();
  auto r = recall_identity_from_legacy_known_destinations(a.hash().bytes, known.args());
  const std::uint64_t grown = peak_rss() - before;
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->hash(), a.hash());
  // The bound lies between the two ways of reading: a tree at forty times 16 MiB would need about
  // 640 MiB, while walking needs little more than the 16 MiB of the file.
  EXPECT_LT(grown, std::uint64_t{200} << 20) << "the recall's peak grew by " << grown << " bytes";
}

// A native-layout entry: hash, time, packet hash, public key, no app data, retained flag.
Bytes native_entry(const wire::DestHash& hash, ByteSpan public_key) {
  Bytes e(hash.span().begin(), hash.span().end());
  // The 8 bytes of time and the 32 of the packet hash stay zero, since the tests do not look at
  // them.
  e.resize(e.size() + 8 + 32, 0);
  e.insert(e.end(), public_key.begin(), public_key.end());
  // Six zero bytes: the first five stand for the absent app data and the last is the retained
  // flag, so an entry starts out unmarked.
  e.resize(e.size() + 1 + 4 + 1, 0);
  return e;
}

// The count is the caller's and is not compared with the entries passed, so the two have to be
// kept in step by hand.
Bytes native_file(std::uint32_t count, std::initializer_list<Bytes> entries) {
  Bytes out{'C', 'v', 'n', 0x03};
  // Lowest byte first: a count of 2 becomes 02 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// A rewrite can only store what the loaded table holds, so for these files it would silently drop
// the rest. Each case contains an entry of a that would otherwise be marked, which proves that the
// extra content alone holds the rewrite back.
TEST(CvnidRetain, FileHoldingWhatTheTableDoesNotKeepIsLeftByteIdentical) {
  const Identity a = Identity::generate();
  const Identity b = Identity::generate();
  const auto a_key = a.get_public_key();
  const auto b_key = b.get_public_key();
  const auto a_dest = identity::Destination::hash_from_name_and_identity("app.x", a.hash());
  const auto b_dest = identity::Destination::hash_from_name_and_identity("app.x", b.hash());
  const Value a_entry = entry(bin(a_key));
  // Two elements more than the usual entry of four.
  const Value six(Value::Array{Value(1.5), Value::bin(Bytes(32, 7)), bin(b_key), Value(), Value(0), Value(std::string("extra"))});
  auto with_trailer = [](Bytes bytes) {
    bytes.insert(bytes.end(), {0xc0, 0xc0, 0x01});
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes content;
  };
  // In both cases with a repeated key, a_dest first carries b's public key and then a's. The table
  // keeps one entry per destination, so the other would be lost on saving.
  const std::vector<Case> cases = {
      {"a key of 20 bytes", msgpack::encode(Value(Value::Map{{bin(a_dest.span()), a_entry},
                                                             {Value::bin(Bytes(20, 9)), entry(bin(b_key))}}))},
      {"an entry of six elements", msgpack::encode(Value(Value::Map{{bin(a_dest.span()), a_entry}, {bin(b_dest.span()), six}}))},
      {"a key given twice", msgpack::encode(Value(Value::Map{{bin(a_dest.span()), entry(bin(b_key))},
                                                             {bin(b_dest.span()), a_entry},
                                                             {bin(a_dest.span()), a_entry}}))},
      {"bytes after the map", with_trailer(msgpack::encode(Value(Value::Map{{bin(a_dest.span()), a_entry}})))},
      {"native, bytes after the entries", with_trailer(native_file(1, {native_entry(a_dest, a_key)}))},
      {"native, a key given twice", native_file(2, {native_entry(a_dest, b_key), native_entry(a_dest, a_key)})},
  };
  for (const Case& c : cases) {
    KnownFile known;
    known.put_bytes(c.content);
    // The content must load, and only report itself as incomplete. Otherwise an unchanged file
    // below could just mean that loading had failed.
    auto loaded = identity::KnownDestinations::from_bytes(c.content);
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_FALSE(loaded->holds_whole_content()) << c.what;
    retain_identity_in_known_destinations_file(known.args(), a.hash());
    EXPECT_EQ(test::get_file(known.path()), c.content) << c.what;
  }

  // The same entries without the extra content load whole, are rewritten, and keep their mode.
  for (const Bytes& whole : {msgpack::encode(Value(Value::Map{{bin(a_dest.span()), a_entry}, {bin(b_dest.span()), entry(bin(b_key))}})),
                             native_file(2, {native_entry(a_dest, a_key), native_entry(b_dest, b_key)})}) {
    KnownFile known;
    known.put_bytes(whole);
    // A replaced file would take the mode of the new one unless the old mode is carried over; 0640
    // is set here so that the check at the end has a definite value to find.
    ASSERT_EQ(::chmod(known.path().c_str(), 0640), 0);
    retain_identity_in_known_destinations_file(known.args(), a.hash());
    auto reloaded = identity::KnownDestinations::load(known.path().string());
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->holds_whole_content());
    ASSERT_EQ(reloaded->entries().size(), 2u);
    EXPECT_TRUE(reloaded->entries().at(a_dest).retained);
    // Marking is limited to the entry whose public key belongs to the given identity; its
    // neighbour goes through the rewrite unmarked.
    EXPECT_FALSE(reloaded->entries().at(b_dest).retained);
    struct stat st {};
    ASSERT_EQ(::stat(known.path().c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// A FIFO would hold a blocking open for good; a directory or a symlink is not the store either.
TEST(CvnidRetain, NameThatIsNotARegularFileIsNotFoundAndLeftAlone) {
  const Identity a = Identity::generate();
  const auto a_dest = identity::Destination::hash_from_name_and_identity("app.x", a.hash());
  const Bytes stored = msgpack::encode(Value(Value::Map{{bin(a_dest.span()), entry(bin(a.get_public_key()))}}));
  {
    KnownFile known;
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A recall or
    // rewrite that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(known.path().c_str(), 0600), 0);
    auto r = recall_identity_from_legacy_known_destinations(a.hash().bytes, known.args());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    retain_identity_in_known_destinations_file(known.args(), a.hash());
    // symlink_status looks at the name itself without opening it, so this check cannot block
    // either.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(known.path())));
  }
  {
    KnownFile known;
    // The name exists but cannot be read as a file; the recall has to report this as not found,
    // not as an error.
    fs::create_directory(known.path());
    auto r = recall_identity_from_legacy_known_destinations(a.hash().bytes, known.args());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    retain_identity_in_known_destinations_file(known.args(), a.hash());
    EXPECT_TRUE(fs::is_directory(known.path()));
  }
  {
    // A symlink is read by the recall, but the rewrite, which would replace it, is not made.
    KnownFile known;
    const fs::path target = known.path().parent_path() / "elsewhere";
    // The target holds a valid file with a matching entry, so the recall can succeed and the
    // rewrite has something it could mark.
    test::put_file(target, stored);
    fs::create_symlink(target, known.path());
    auto r = recall_identity_from_legacy_known_destinations(a.hash().bytes, known.args());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->hash(), a.hash());
    retain_identity_in_known_destinations_file(known.args(), a.hash());
    // The two checks cover both ways of going wrong: replacing the link with a regular file, and
    // writing the mark through the link into its target.
    EXPECT_TRUE(fs::is_symlink(known.path()));
    EXPECT_EQ(test::get_file(target), stored);
  }
}

// A started stack writes a default configuration into an empty configuration directory, so the
// directory shows whether one was started.
TEST(CvnidRetain, NoStackIsStartedWhenTheRequestsStackDidNotWindDown) {
  const Identity a = Identity::generate();
  const auto a_dest = identity::Destination::hash_from_name_and_identity("app.x", a.hash());
  KnownFile known;
  known.put(Value(Value::Map{{bin(a_dest.span()), entry(bin(a.get_public_key()))}}));
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  // The last argument tells the call that the request's stack did not wind down. block_on returns
  // only when the task is finished, so the directory can be listed right after it.
  rt.block_on(retain_identity_hash(known.args(), a.hash(), false));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(*known.args().config)) {
    names.push_back(fs::relative(e.path(), *known.args().config).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // These two names come from the fixture and the put above; a configuration written by a started
  // stack would add another.
  EXPECT_EQ(names, (std::vector<std::string>{"storage", "storage/known_destinations"}));
  auto reloaded = identity::KnownDestinations::load(known.path().string());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->entries().at(a_dest).retained) << "the file is still marked";
}

}  // namespace
}  // namespace cvn::tools::cvnid::network_test
