// Trusted recovery import on real migrated archives: envelopes, stamps and manifests made by an
// independent Python script, the import's edge cases as one table with the objects directory
// unchanged by every refusal, the stamp cap on its own, and a child killed at every flush and rename
// of the publication pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/migration.hpp"
#include "epistra/relay/propagation_store_v2/offline.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/propagation_store_v2/recovery.hpp"
#include "killing_ops.hpp"

namespace epistra::relay::recovery_test {
namespace {

using namespace epistra::relay::propagation_store_v2;
namespace fs = std::filesystem;
namespace mg = propagation_store_v2::migration;
namespace rc = propagation_store_v2::recovery;
namespace mp = cvn::platform::msgpack;
namespace strict = cvn::identity::persistence::strict;

// Turns a result into text, empty for success, so that comparing it with "" prints the error's own
// message when the test fails.
template <class T>
std::string outcome(const std::expected<T, IoError>& r) {
  return r ? "" : r.error().message();
}

// The span borrows the characters, so the string must outlive it. It carries the length, which
// keeps NUL bytes inside a path.
cvn::ByteSpan span_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A listing program "ps" that lists nothing, first on PATH for the life of the object.
class SilentPs {
 public:
  // An unset PATH is read as an empty string, since building a std::string from a null pointer is
  // undefined. The directory member is declared first and so exists before the script is written
  // into it.
  SilentPs() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::create_directory(dir_.path() / "bin");
    const std::string text = "#!/bin/sh\nexit 0\n";
    cvn::test::put_file(dir_.path() / "bin" / "ps", span_of(text));
    // The script must be executable, or the search along PATH would pass over it and reach the
    // system's own ps.
    fs::permissions(dir_.path() / "bin" / "ps", fs::perms::owner_all);
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  // The body runs before the members are destroyed, so PATH stops naming the directory before that
  // directory goes away.
  ~SilentPs() { ::setenv("PATH", old_path_.c_str(), 1); }
  // A copy would put PATH back a second time, at a moment when another object may have changed it.
  SilentPs(const SilentPs&) = delete;
  SilentPs& operator=(const SilentPs&) = delete;

 private:
  cvn::test::TempDir dir_;
  std::string old_path_;
};

// A migrated store root: a legacy tree of the given files moved into the archive, held under the
// offline guard for the import.
struct Migrated {
  fs::path dir;
  std::string root;
  std::string archive;
  std::string objects;
  // Optional so that a test can let go of the store, to open it normally or to hand it to a child
  // process, and take it again with take_guard().
  std::optional<OfflineMigrationGuard> guard;

  // Builds the legacy tree first, then takes the guard, then migrates, since the migration works
  // through the guard. `in_memory` puts the store on /dev/shm where that exists, for a test that
  // builds a store many times over.
  Migrated(const std::map<std::string, cvn::Bytes>& files, bool in_memory = false) {
    const fs::path at = in_memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (at / "epistra-recovery-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has filled in the pattern in place. The canonical path has no symbolic links left,
    // so the names derived from it below are real ones.
    dir = fs::canonical(pattern);
    root = (dir / "relay").string();
    // Creates the root together with an empty directory, so a legacy tree is there even when no
    // files are given.
    fs::create_directories(dir / "relay" / "empty");
    for (const auto& [path, bytes] : files) {
      fs::create_directories((dir / "relay" / path).parent_path());
      cvn::test::put_file(dir / "relay" / path, bytes);
    }
    take_guard();
    auto report = mg::migrate_store_offline(*guard);
    if (!report) throw std::runtime_error("migration: " + report.error().message());
    archive = root + ".legacy-quarantine";
    objects = root + ".v2/objects";
  }
  ~Migrated() {
    // Lets go of the store before its files are removed. The error code overload keeps a failed
    // removal from throwing out of a destructor.
    guard.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Migrated(const Migrated&) = delete;
  Migrated& operator=(const Migrated&) = delete;

  // A caller that held the guard before resets it first: the crash test drops it for the child and
  // comes back here once the child is dead.
  void take_guard() {
    auto g = offline::begin_offline_migration(root, true);
    if (!g) throw std::runtime_error("guard: " + g.error().message());
    guard.emplace(std::move(*g));
  }

  // Writes the manifest beside the store and imports it, approved by its own digest.
  std::expected<rc::RecoveryImportCounts, IoError> import(const cvn::Bytes& manifest, const rc::RecoveryNodePolicy& policy,
                                                          const strict::DurableOps& ops = strict::DurableOps::system()) {
    // The name is the same each time, so a second import in one store overwrites the first
    // manifest. The digest comes from the bytes passed in, which makes the approval match; tests
    // of a wrong digest call the import themselves.
    const std::string path = (dir / "manifest").string();
    cvn::test::put_file(path, manifest);
    return rc::import_trusted_recovery_manifest(*guard, path, cvn::crypto::sha256(manifest), policy, ops);
  }

  // The objects directory: name -> SHA-256 of the contents, and the inode (a rewrite changes it).
  std::map<std::string, std::string> objects_state() const {
    // Two equal maps mean that no name came or went, no content changed and no file was replaced
    // by a new one with the same bytes, which the digest alone would miss.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(objects)) {
      const auto st = cvn::platform::file::lstat(e.path().string());
      out[e.path().filename().string()] =
          cvn::platform::hex::encode(cvn::crypto::sha256(cvn::test::get_file(e.path()))) + " " + std::to_string(st->ino);
    }
    return out;
  }

  // Per transient id, how many committed copies the indexes name.
  std::map<Id32, int> committed() const {
    // An id gets a key when its first committed copy is found, so size() counts committed ids and
    // an object without a matching index leaves no trace here.
    std::map<Id32, int> out;
    for (const auto& e : fs::directory_iterator(objects)) {
      const std::string name = e.path().string();
      if (!name.ends_with(".entry")) continue;
      // Six is the length of ".entry"; the object has the same path without that suffix.
      const std::string object = name.substr(0, name.size() - 6);
      auto read = read_manifest(object);
      if (read && check_index(object, read->manifest, read->entry_bytes)) ++out[read->manifest.transient_id];
    }
    return out;
  }
};

// A xorshift generator, so equal arguments give equal bytes. The tables below depend on that: they
// build an image once for the archive and again for the manifest. Adding 11 keeps seed 0 from
// giving a zero state, which the shifts could never leave.
cvn::Bytes pattern_bytes(std::uint32_t seed, std::size_t size) {
  cvn::Bytes b(size);
  std::uint32_t x = seed * 2654435761U + 11;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

Id32 sha(cvn::ByteSpan b) { return cvn::crypto::sha256(b); }

// A stamp over the transient id's 1000-round workblock of exactly `value`.
message::Stamp stamp_of_value(const Id32& tid, unsigned value) {
  // The workblock is built and hashed once before the loop; each candidate then continues from
  // that state, which keeps the search affordable.
  const auto workblock = message::stamp_workblock(tid, message::kRelayStampRounds);
  cvn::crypto::Sha256Stream base;
  base.update(workblock);
  message::Stamp stamp{};
  // Tries counters upward from 1 and has no other end than a match. Equal ids and values therefore
  // give the same stamp every time.
  for (std::uint64_t n = 1;; ++n) {
    // The counter fills the first eight bytes, lowest byte first, and the rest stay zero: n = 258
    // gives 02 01 00 and so on.
    for (int i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (message::stamp_value_from_base(base, stamp) == value) return stamp;
  }
}

struct Image {
  cvn::Bytes bytes;
  rc::RecoveryEntry entry;
};

// An opaque envelope of `size` bytes (the stamp included), stamped with `value` when asked.
Image envelope(std::uint32_t seed, std::size_t size, std::optional<unsigned> value, const std::string& path) {
  Image im;
  // Tests whether a value was given, not whether it is zero: a value of 0 still gets a stamp. An
  // image of 144 bytes then has a body of 112, the smallest length the import takes.
  const std::size_t body = value ? size - 32 : size;
  im.bytes = pattern_bytes(seed, body);
  const Id32 tid = sha(im.bytes);
  if (value) {
    const auto stamp = stamp_of_value(tid, *value);
    im.bytes.insert(im.bytes.end(), stamp.begin(), stamp.end());
  }
  // The content hash is taken after the stamp was appended and covers it; the transient id was
  // taken from the body before.
  im.entry = {path, sha(im.bytes), tid, value.has_value(), 1'700'000'000.25};
  return im;
}

// A plaintext message image: destination, source, signature, then [time, title, content, {}],
// the content padded so the whole is `size` bytes.
cvn::Bytes plaintext(std::size_t size) {
  // Searches for the content length because the size of msgpack's length prefix depends on it.
  // With the shortest headers the payload is 16 bytes plus the content, so an image of 160 bytes
  // has 160 - 96 - 16 = 48 bytes of content. Past 255 bytes the prefix grows by one, which leaves
  // out a total of 368 and ends in the exception.
  for (std::size_t content = 0; content < size; ++content) {
    mp::Writer w;
    w.array_header(4).f64(1'700'000'000.0).bin(span_of("t")).bin(cvn::Bytes(content, 'c')).map_header(0);
    auto payload = w.take();
    if (96 + payload.size() != size) continue;
    cvn::Bytes out(96, 0x41);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  throw std::runtime_error("no plaintext of that size");
}

// Here `size` leaves the stamp out, unlike in envelope(): a stamped image of 160 is 192 bytes
// long.
Image plaintext_image(std::size_t size, bool stamped, const std::string& path) {
  Image im;
  im.bytes = plaintext(size);
  im.entry = {path, {}, sha(im.bytes), stamped, 5.0};
  if (stamped) {
    // The rows that use this image set no minimum stamp value, so a value of 0 leaves the
    // plaintext as the reason for the refusal.
    const auto stamp = stamp_of_value(im.entry.transient_id, 0);
    im.bytes.insert(im.bytes.end(), stamp.begin(), stamp.end());
  }
  // Set last, because the hash has to cover the stamp; until here the field holds zeros.
  im.entry.content_hash = sha(im.bytes);
  return im;
}

void write_entry(mp::Writer& w, const rc::RecoveryEntry& e) {
  // The count must equal the number of pairs written below, or the reader would take what follows
  // for part of this entry.
  w.map_header(5);
  // A bin, because a path in the archive need not be valid UTF-8.
  w.str("archive_relative_path").bin(span_of(e.archive_relative_path));
  w.str("content_hash").bin(e.content_hash);
  w.str("transient_id").bin(e.transient_id);
  w.str("stamped").boolean(e.stamped);
  w.str("stored_at").f64(e.stored_at);
}

// The defaults give a manifest that passes; the table below varies the version, the provenance or
// the entries one at a time.
cvn::Bytes manifest_of(const std::vector<rc::RecoveryEntry>& entries, std::uint64_t version = 2,
                       const std::string& provenance = "operator export") {
  mp::Writer w;
  w.map_header(3);
  w.str("version").uint64(version);
  w.str("provenance").str(provenance);
  w.str("entries").array_header(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) write_entry(w, e);
  return w.take();
}

// The first limit is the quota over all active objects, the second the largest size of one image,
// the third the least stamp value. The maximum for both sizes keeps them from deciding a test that
// is about something else.
rc::RecoveryNodePolicy open_policy(std::uint8_t minimum = 0) {
  return {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), minimum};
}

std::map<std::string, cvn::Bytes> files_of(const std::vector<Image>& images) {
  std::map<std::string, cvn::Bytes> out;
  // Keyed by path, so two images that are to lie side by side in one archive need different paths.
  for (const auto& im : images) out[im.entry.archive_relative_path] = im.bytes;
  return out;
}

// Takes the script's images through a whole life: migration, import, a second import that must
// change nothing, an altered manifest and a normal opening of the store.
TEST(RelayRecovery, ImportsWhatThePythonManifestListsOnce) {
  SilentPs ps;
  cvn::test::TempDir fixture;
  auto py = cvn::test::run_python("recovery_fixture.py", "build '" + fixture.path().string() + "' 2");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, cvn::Bytes> files;
  std::map<std::string, std::string> tids;
  std::istringstream lines(py.output);
  // The script prints path, size, transient id and stamp value for each image, separated by
  // spaces; the minimum of 2 was passed to it above.
  for (std::string path, size, tid, value; lines >> path >> size >> tid >> value;) {
    files[path] = cvn::test::get_file(fixture.path() / "legacy" / path);
    tids[path] = tid;
    EXPECT_GE(std::stoi(value), 2);
  }
  ASSERT_EQ(files.size(), 3U);

  for (const std::string form : {"manifest_map", "manifest_array"}) {
    SCOPED_TRACE(form);
    // A new store for each form of the manifest, since the second form would otherwise find all
    // three entries present.
    Migrated m(files);
    const std::string manifest = (fixture.path() / form).string();
    // The approved digest comes from a separate program, so it does not depend on our own SHA-256.
    // The hex digest is the first 64 characters of its output.
    auto sum = cvn::test::run_command("sha256sum '" + manifest + "'");
    ASSERT_EQ(sum.exit_code, 0);
    auto approved = cvn::platform::hex::decode_array<32>(sum.output.substr(0, 64));
    ASSERT_TRUE(approved);
    const rc::RecoveryNodePolicy policy{1'000'000, 1'000'000, 2};

    auto first = rc::import_trusted_recovery_manifest(*m.guard, manifest, *approved, policy);
    ASSERT_TRUE(first) << outcome(first);
    EXPECT_EQ(rc::result_text(*first), "Recovered 3 verified opaque entries; 0 were already present.");
    for (const auto& [path, bytes] : files) {
      // Follows the path a reader takes: the index is named after the transient id and leads to
      // the object, whose name is not known beforehand.
      const std::string index = m.objects + "/" + tids[path] + ".active";
      auto object = indexed_object(index);
      ASSERT_TRUE(object) << outcome(object);
      auto read = read_manifest(*object);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->manifest.origin, OpaqueIngress::TrustedRecovery);
      EXPECT_EQ(read->manifest.protocol, AdmissionProtocol::ExplicitTrustedRecovery);
      EXPECT_EQ(read->manifest.stored_at, 1700000000.5);
      EXPECT_GE(read->manifest.stamp_value, 2);
      // The destination is the start of the image itself, and the stored object is the whole image
      // with its stamp.
      EXPECT_TRUE(std::equal(read->manifest.destination.begin(), read->manifest.destination.end(), bytes.begin()));
      EXPECT_EQ(read_validated_file_bounded(*object, kMaxObjectBytes), bytes);
    }

    // Importing the same manifest again must count the entries as present and leave the directory
    // untouched, down to the inodes.
    const auto before = m.objects_state();
    auto again = rc::import_trusted_recovery_manifest(*m.guard, manifest, *approved, policy);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(rc::result_text(*again), "Recovered 0 verified opaque entries; 3 were already present.");
    EXPECT_EQ(m.objects_state(), before);

    auto changed = cvn::test::get_file(manifest);
    // Flips one bit and keeps the length, so the digest is what tells the two files apart.
    changed[changed.size() / 2] ^= 0x01;
    const std::string altered = (m.dir / "altered").string();
    cvn::test::put_file(altered, changed);
    EXPECT_EQ(outcome(rc::import_trusted_recovery_manifest(*m.guard, altered, *approved, policy)),
              rc::kManifestChanged);
    // Once the guard is gone, the store that the import left behind must open in the usual way.
    m.guard.reset();
    EXPECT_EQ(outcome(mg::open_locked_store(m.root)), "");
  }
}

// The manifest as other writers may form it, and what its reader refuses.
TEST(RelayRecoveryManifest, ReadsTheAcceptedFormsAndRefusesTheRest) {
  const Id32 hash = sha(span_of("image"));
  enum class Keys { Names, BinNames, Positions, Array };
  // Each field is one departure from the ordinary manifest, so a default Form{} builds the one
  // that reads.
  struct Form {
    Keys keys = Keys::Names;
    int hash_bytes = 32;          // as a bin; 0: as an array of 32 integers
    bool integer_time = false;
    bool stamped_as_integer = false;
    bool provenance_bin_not_utf8 = false;
    bool extra_key = false;
    bool duplicate_version = false;
    bool missing_stored_at = false;
    int entry_fields = 5;  // array form
  };
  auto build = [&](const Form& f) {
    mp::Writer w;
    // In the array form the place of a value says which field it is, so no key is written.
    auto key = [&](int pos, std::string_view name) {
      switch (f.keys) {
        case Keys::Names: w.str(name); break;
        case Keys::BinNames: w.bin(span_of(name)); break;
        case Keys::Positions: w.uint64(static_cast<std::uint64_t>(pos)); break;
        case Keys::Array: break;
      }
    };
    auto header = [&](std::uint32_t n) {
      if (f.keys == Keys::Array) {
        w.array_header(n);
      } else {
        w.map_header(n);
      }
    };
    // The header counts the extra and the repeated field too: with either of them a map announces
    // four entries, not three.
    header(3 + (f.extra_key ? 1 : 0) + (f.duplicate_version ? 1 : 0));
    key(0, "version"), w.uint64(2);
    // The comma joins key and value into one statement, so the `if` covers both.
    if (f.duplicate_version) key(0, "version"), w.uint64(2);
    if (f.extra_key) key(9, "note"), w.str("skipped");
    key(1, "provenance");
    if (f.provenance_bin_not_utf8) {
      // The byte ff never occurs in UTF-8, so this bin cannot become the provenance text.
      w.bin(span_of("op\xff"));
    } else {
      w.str("operator");
    }
    key(2, "entries"), w.array_header(1);
    const int fields = f.keys == Keys::Array ? f.entry_fields : (f.missing_stored_at ? 4 : 5);
    header(static_cast<std::uint32_t>(fields));
    auto bytes32 = [&] {
      if (f.hash_bytes == 0) {
        w.array_header(32);
        for (auto b : hash) w.uint64(b);
      } else {
        cvn::Bytes b(hash.begin(), hash.end());
        // Growing to 33 appends a zero byte and shrinking to 31 drops the last one, so the length
        // is what the reader has to refuse.
        b.resize(static_cast<std::size_t>(f.hash_bytes));
        w.bin(b);
      }
    };
    int written = 0;
    // Lets the first `fields` values through and then stops, so an entry array of four ends after
    // `stamped`. It counts calls, so it must be asked exactly once for each field.
    auto more = [&] { return written++ < fields; };
    // The path holds a byte that is not UTF-8 and must come back unchanged, unlike the provenance,
    // which has to be text.
    if (more()) key(0, "archive_relative_path"), w.bin(span_of("msgs/\xfe"));
    if (more()) key(1, "content_hash"), bytes32();
    if (more()) key(2, "transient_id"), bytes32();
    if (more()) {
      key(3, "stamped");
      if (f.stamped_as_integer) {
        w.uint64(1);
      } else {
        w.boolean(true);
      }
    }
    if (more() && !(f.keys != Keys::Array && f.missing_stored_at)) {
      key(4, "stored_at");
      if (f.integer_time) {
        w.uint64(1700000000);
      } else {
        w.f64(1700000000.5);
      }
    }
    return w.take();
  };
  // "?" asks for a refusal with some message and leaves its wording open; any other text must
  // match exactly.
  const struct {
    const char* name;
    Form form;
    std::string refusal;  // empty: reads; "?": refused with the reader's own text
  } cases[] = {
      {"names", {}, ""},
      {"bin names", {.keys = Keys::BinNames}, ""},
      {"positions", {.keys = Keys::Positions}, ""},
      {"arrays", {.keys = Keys::Array}, ""},
      {"hashes as integer arrays", {.hash_bytes = 0}, ""},
      {"an integer time", {.integer_time = true}, ""},
      {"an unknown key", {.extra_key = true}, ""},
      {"a 33-byte bin", {.hash_bytes = 33}, "invalid length 33, expected 32 bytes"},
      {"a 31-byte bin", {.hash_bytes = 31}, "invalid length 31, expected 32 bytes"},
      {"stamped as an integer", {.stamped_as_integer = true}, "?"},
      {"provenance bin not UTF-8", {.provenance_bin_not_utf8 = true}, "?"},
      {"a repeated field", {.duplicate_version = true}, "duplicate field `version`"},
      {"a missing field", {.missing_stored_at = true}, "missing field `stored_at`"},
      {"an entry array of four", {.keys = Keys::Array, .entry_fields = 4}, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rc::TrustedRecoveryManifest::decode(build(c.form));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->version, 2);
      EXPECT_EQ(got->provenance, "operator");
      ASSERT_EQ(got->entries.size(), 1U);
      const auto& e = got->entries[0];
      EXPECT_EQ(e.archive_relative_path, "msgs/\xfe");
      EXPECT_EQ(e.content_hash, hash);
      EXPECT_EQ(e.transient_id, hash);
      EXPECT_TRUE(e.stamped);
      // An integer time is accepted and becomes the same number as a double, without the half
      // second of the float form.
      EXPECT_EQ(e.stored_at, c.form.integer_time ? 1700000000.0 : 1700000000.5);
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().message().empty());
      if (c.refusal != "?") {
        EXPECT_EQ(got.error().message(), c.refusal);
      }
    }
  }
}

// The value is kept in eight bits, where a plain conversion would turn 256 into 0 and make a very
// strong stamp look worthless.
TEST(RelayRecovery, StampValuesAreCappedAt255) {
  EXPECT_EQ(rc::stamp_value_capped(256), 255);
  EXPECT_EQ(rc::stamp_value_capped(255), 255);
  EXPECT_EQ(rc::stamp_value_capped(254), 254);
  EXPECT_EQ(rc::stamp_value_capped(0), 0);
}

TEST(RelayRecovery, EdgeCasesOnRealArchives) {
  SilentPs ps;
  const Image a = envelope(1, 144, 2, "msgs/a");    // stamped, value 2
  const Image b = envelope(2, 112, std::nullopt, "b");  // unstamped, the smallest envelope
  // Takes the image by value and changes the copy's entry while the bytes stay, so the manifest
  // then says something untrue about the archived file.
  const auto with = [](Image im, const std::function<void(rc::RecoveryEntry&)>& change) {
    change(im.entry);
    return im;
  };
  // The same body, and so the same transient id, under a stamp of value 3 instead of 2. The
  // content hash differs and the file has its own path, so both images can be in one archive.
  const Image a_other_stamp = [&] {
    Image im = a;
    im.bytes.resize(im.bytes.size() - 32);
    const auto stamp = stamp_of_value(im.entry.transient_id, 3);
    im.bytes.insert(im.bytes.end(), stamp.begin(), stamp.end());
    im.entry.content_hash = sha(im.bytes);
    im.entry.archive_relative_path = "a2";
    return im;
  }();

  struct Row {
    std::string name;
    std::vector<Image> archived;
    // A function, so that the large manifests, up to 65,537 entries, are built when their row
    // runs.
    std::function<cvn::Bytes()> manifest;
    rc::RecoveryNodePolicy policy = open_policy();
    std::string text;  // the refusal; empty when it passes with `counts`
    rc::RecoveryImportCounts counts{};
    // Brings the store into the state the row needs. It is imported under an open policy, so the
    // row's own limits do not apply to it.
    std::vector<rc::RecoveryEntry> first_import{};  // imported before the row's own import
  };
  auto listing = [](std::vector<Image> ims) {
    std::vector<rc::RecoveryEntry> out;
    for (const auto& im : ims) out.push_back(im.entry);
    return out;
  };
  // Exactly the longest provenance accepted; one more byte is refused.
  const std::string long_provenance(4096, 'p');
  // Some rows also fix the order of the checks. A repeated id whose second path lies outside the
  // inventory is reported as a duplicate, so ids are compared before paths. The blank provenance
  // ends in the ideographic space, so blank means more than ASCII white space. For the quota, 144
  // active bytes and 112 new ones make 256: that limit passes and 255 does not.
  const std::vector<Row> rows = {
      {"empty entries", {a}, [] { return manifest_of({}); }, open_policy(), "", {0, 0}},
      {"version 1", {a}, [&] { return manifest_of(listing({a}), 1); }, open_policy(), std::string(rc::kInvalidManifest)},
      {"version 3", {a}, [&] { return manifest_of(listing({a}), 3); }, open_policy(), std::string(rc::kInvalidManifest)},
      {"blank provenance", {a}, [&] { return manifest_of(listing({a}), 2, " \n\t\r\n\xe3\x80\x80"); }, open_policy(),
       std::string(rc::kInvalidManifest)},
      {"provenance of 4,097 bytes", {a}, [&] { return manifest_of(listing({a}), 2, long_provenance + "p"); },
       open_policy(), std::string(rc::kInvalidManifest)},
      {"provenance of 4,096 bytes", {a}, [&] { return manifest_of(listing({a}), 2, long_provenance); }, open_policy(),
       "", {1, 0}},
      {"65,537 entries", {a}, [&] { return manifest_of(std::vector<rc::RecoveryEntry>(65'537, a.entry)); },
       open_policy(), std::string(rc::kInvalidManifest)},
      {"65,536 entries pass the count and meet the duplicate", {a},
       [&] { return manifest_of(std::vector<rc::RecoveryEntry>(65'536, a.entry)); }, open_policy(),
       std::string(rc::kDuplicateEntry)},
      {"duplicate id, the second outside the inventory", {a},
       [&] { return manifest_of(listing({a, with(a, [](auto& e) { e.archive_relative_path = "/etc/passwd"; })})); },
       open_policy(), std::string(rc::kDuplicateEntry)},
      {"path of a directory", {a}, [&] { return manifest_of(listing({with(a, [](auto& e) { e.archive_relative_path = "msgs"; })})); },
       open_policy(), std::string(rc::kOutsideInventory)},
      {"absolute path", {a},
       [&] { return manifest_of(listing({with(a, [](auto& e) { e.archive_relative_path = "/msgs/a"; })})); },
       open_policy(), std::string(rc::kOutsideInventory)},
      {"path through ..", {a},
       [&] { return manifest_of(listing({with(a, [](auto& e) { e.archive_relative_path = "msgs/../msgs/a"; })})); },
       open_policy(), std::string(rc::kOutsideInventory)},
      {"path with a NUL byte", {a},
       [&] {
         // The length of 8 is given because the constructor without it would stop at the NUL and
         // leave "msgs/a", a path that is in the inventory.
         return manifest_of(listing({with(a, [](auto& e) { e.archive_relative_path = std::string("msgs/a\0x", 8); })}));
       },
       open_policy(), std::string(rc::kOutsideInventory)},
      {"path with an interior . and a doubled separator", {a},
       [&] { return manifest_of(listing({with(a, [](auto& e) { e.archive_relative_path = "msgs/.//a/"; })})); },
       open_policy(), "", {1, 0}},
      {"inventory hash differs", {a},
       [&] { return manifest_of(listing({with(a, [](auto& e) { e.content_hash[0] ^= 1; })})); }, open_policy(),
       std::string(rc::kInventoryMismatch)},
      {"size L + 1", {a}, [&] { return manifest_of(listing({a})); }, {UINT64_MAX, 143, 0},
       std::string(rc::kInventoryMismatch)},
      {"size L", {a}, [&] { return manifest_of(listing({a})); }, {UINT64_MAX, 144, 0}, "", {1, 0}},
      {"stored_at NaN", {a}, [&] { return manifest_of(listing({with(a, [](auto& e) { e.stored_at = NAN; })})); },
       open_policy(), std::string(rc::kHashLengthTime)},
      {"stored_at infinite", {a},
       [&] { return manifest_of(listing({with(a, [](auto& e) { e.stored_at = INFINITY; })})); }, open_policy(),
       std::string(rc::kHashLengthTime)},
      {"stored_at -1", {a}, [&] { return manifest_of(listing({with(a, [](auto& e) { e.stored_at = -1.0; })})); },
       open_policy(), std::string(rc::kHashLengthTime)},
      {"stored_at -0.0", {a}, [&] { return manifest_of(listing({with(a, [](auto& e) { e.stored_at = -0.0; })})); },
       open_policy(), "", {1, 0}},
      {"stored_at 0.0", {a}, [&] { return manifest_of(listing({with(a, [](auto& e) { e.stored_at = 0.0; })})); },
       open_policy(), "", {1, 0}},
      {"unstamped 111 bytes", {envelope(3, 111, std::nullopt, "c")},
       [&] { return manifest_of(listing({envelope(3, 111, std::nullopt, "c")})); }, open_policy(),
       std::string(rc::kHashLengthTime)},
      {"stamped 143 bytes", {envelope(4, 143, 0, "c")}, [&] { return manifest_of(listing({envelope(4, 143, 0, "c")})); },
       open_policy(), std::string(rc::kHashLengthTime)},
      {"unstamped 112 bytes", {b}, [&] { return manifest_of(listing({b})); }, open_policy(), "", {1, 0}},
      {"stamped 144 bytes", {a}, [&] { return manifest_of(listing({a})); }, open_policy(), "", {1, 0}},
      {"unstamped 120 bytes", {envelope(5, 120, std::nullopt, "c")},
       [&] { return manifest_of(listing({envelope(5, 120, std::nullopt, "c")})); }, open_policy(),
       std::string(rc::kEnvelopeMismatch)},
      {"stamped transient id over the whole image", {a},
       [&] { return manifest_of(listing({with(a, [&](auto& e) { e.transient_id = sha(a.bytes); })})); }, open_policy(),
       std::string(rc::kEnvelopeMismatch)},
      {"plaintext image", {plaintext_image(160, false, "p")},
       [&] { return manifest_of(listing({plaintext_image(160, false, "p")})); }, open_policy(),
       std::string(rc::kPlaintext)},
      {"plaintext image with a stamp", {plaintext_image(160, true, "p")},
       [&] { return manifest_of(listing({plaintext_image(160, true, "p")})); }, open_policy(),
       std::string(rc::kPlaintext)},
      {"stamp one below the minimum", {a}, [&] { return manifest_of(listing({a})); }, open_policy(3),
       std::string(rc::kStampTooLow)},
      {"stamp at the minimum", {a}, [&] { return manifest_of(listing({a})); }, open_policy(2), "", {1, 0}},
      {"unstamped with minimum 0", {b}, [&] { return manifest_of(listing({b})); }, open_policy(0), "", {1, 0}},
      {"unstamped with minimum 1", {b}, [&] { return manifest_of(listing({b})); }, open_policy(1),
       std::string(rc::kUnstamped)},
      {"already present", {a, b}, [&] { return manifest_of(listing({a, b})); }, open_policy(), "", {1, 1},
       listing({a})},
      {"another image of an active id", {a, b, a_other_stamp}, [&] { return manifest_of(listing({b, a_other_stamp})); },
       open_policy(), std::string(rc::kWouldReplace), {}, listing({a})},
      // Quotas count the active objects too: a (144) is active, b (112) is new.
      {"quota reached exactly", {a, b}, [&] { return manifest_of(listing({a, b})); }, {256, UINT64_MAX, 0}, "",
       {1, 1}, listing({a})},
      {"quota one byte over", {a, b}, [&] { return manifest_of(listing({a, b})); }, {255, UINT64_MAX, 0},
       std::string(rc::kQuotaExceeded), {}, listing({a})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Migrated m(files_of(row.archived));
    if (!row.first_import.empty()) {
      auto first = m.import(manifest_of(row.first_import), open_policy());
      ASSERT_TRUE(first) << outcome(first);
    }
    // Taken after the preparing import, so the comparison covers what this row's import did and
    // nothing before it.
    const auto before = m.objects_state();
    auto counts = m.import(row.manifest(), row.policy);
    if (row.text.empty()) {
      EXPECT_TRUE(counts) << outcome(counts);
      // A failed result has no value to read, so the counts are compared only on success; the
      // check above has already reported the failure.
      if (counts) {
        EXPECT_EQ(*counts, row.counts);
      }
    } else {
      EXPECT_EQ(outcome(counts), row.text);
      // A refusal must come before anything is published, even when an earlier entry of the same
      // manifest was good.
      EXPECT_EQ(m.objects_state(), before);
    }
  }
}

TEST(RelayRecovery, ManifestFileRefusals) {
  SilentPs ps;
  const Image a = envelope(1, 144, 0, "a");
  Migrated m(files_of({a}));
  const auto manifest = manifest_of({a.entry});
  cvn::test::put_file(m.dir / "real", manifest);
  fs::create_symlink(m.dir / "real", m.dir / "link");
  const rc::RecoveryNodePolicy policy = open_policy();
  // The link leads to a good manifest and the digest is the right one, so the refusal is about the
  // link itself.
  EXPECT_EQ(outcome(rc::import_trusted_recovery_manifest(*m.guard, (m.dir / "link").string(), sha(manifest), policy)),
            "store record is not a bounded regular file");
  cvn::Bytes big = manifest;
  // One byte over the bound, with the digest taken over the padded bytes, so the size alone is at
  // fault.
  big.resize(rc::kManifestBound + 1, 0);
  cvn::test::put_file(m.dir / "big", big);
  EXPECT_EQ(outcome(rc::import_trusted_recovery_manifest(*m.guard, (m.dir / "big").string(), sha(big), policy)),
            "store record is not a bounded regular file");
  // Decodes well but is not the approved file.
  EXPECT_EQ(outcome(rc::import_trusted_recovery_manifest(*m.guard, (m.dir / "real").string(),
                                                         sha(manifest_of({})), policy)),
            rc::kManifestChanged);
  // Three refusals in a row have written nothing; the import after this uses the same file with
  // its own digest and passes, which shows that the file was never the trouble.
  EXPECT_TRUE(fs::is_empty(m.objects));
  EXPECT_EQ(outcome(rc::import_trusted_recovery_manifest(*m.guard, (m.dir / "real").string(), sha(manifest), policy)),
            "");
}

TEST(RelayRecoveryCrash, KilledAtEveryFlushAndRenameOfThePublicationPass) {
  SilentPs ps;
  // Stamped and unstamped images of different sizes, and one path without a directory, so the
  // kills fall into the publication of unlike entries.
  const std::vector<Image> images{envelope(11, 160, 1, "m/x"), envelope(12, 256, std::nullopt, "m/y"),
                                  envelope(13, 512, 0, "z")};
  std::vector<rc::RecoveryEntry> entries;
  for (const auto& im : images) entries.push_back(im.entry);
  const auto manifest = manifest_of(entries);
  int steps = 0;
  // Each round kills one step later than the last, until a child gets through. The upper limit
  // stops the test if none ever does.
  for (int k = 1; k < 200; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    Migrated m(files_of(images), true);
    const std::string path = (m.dir / "manifest").string();
    cvn::test::put_file(path, manifest);
    // Dropped before the fork, so that the child takes the guard itself and its death leaves the
    // store as a crash would.
    m.guard.reset();
    const pid_t pid = ::fork();
    // The child leaves through _exit, because an ordinary return would run the destructors and
    // delete the store that the parent is about to examine. It exits with 2 when the guard is
    // refused, 3 when the import falls short and 0 when all three entries are recovered.
    if (pid == 0) {
      int counter = 0;
      const auto ops = test_ops::killing_ops(&counter, &k);
      auto guard = offline::begin_offline_migration(m.root, true);
      if (!guard) ::_exit(2);
      auto counts = rc::import_trusted_recovery_manifest(*guard, path, sha(manifest), open_policy(), ops);
      ::_exit(counts && counts->recovered == 3 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Anything but death by SIGKILL means that the child ran to its end, so it must have exited
    // with 0. Step k was never reached, which makes the number of steps k - 1.
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      steps = k - 1;
      break;
    }
    m.take_guard();
    // The repeated import uses the system's own operations and must finish whatever the dead child
    // left behind.
    auto counts = rc::import_trusted_recovery_manifest(*m.guard, path, sha(manifest), open_policy());
    ASSERT_TRUE(counts) << outcome(counts);
    // How the three split depends on the step of the kill: what the child had committed is already
    // present and the rest is recovered now.
    EXPECT_EQ(counts->recovered + counts->already_present, 3U);
    const auto copies = m.committed();
    EXPECT_EQ(copies.size(), 3U);
    // One committed copy for each id: a copy left over from the kill may stay in the directory,
    // but no second one may count as committed.
    for (const auto& [tid, n] : copies) EXPECT_EQ(n, 1);
  }
  // Shows that the kills really happened. Had the first child survived, or none within the limit,
  // this would still be 0.
  EXPECT_GT(steps, 10);
  RecordProperty("steps", steps);
}

TEST(RelayRecovery, AFileChangedBetweenThePassesStopsTheImportThere) {
  SilentPs ps;
  const std::vector<Image> images{envelope(21, 160, 0, "first"), envelope(22, 160, 0, "second")};
  Migrated m(files_of(images));
  const std::string second = m.archive + "/second";
  // The first flush of the publication pass rewrites the second image in the archive.
  bool changed = false;
  strict::DurableOps ops = strict::DurableOps::system();
  // A separate copy for the real call; going through `ops` would make the replaced fsync call
  // itself.
  const auto base = strict::DurableOps::system();
  ops.fsync = [&](const cvn::platform::Fd& fd) {
    // Once is enough, and a second change would flip the same byte back to its first value.
    if (!changed) {
      changed = true;
      auto bytes = cvn::test::get_file(second);
      // Byte 20 is in the body after the destination, and the length stays the same, so it is the
      // hash that fails when the file is read again.
      bytes[20] ^= 0xff;
      cvn::test::put_file(second, bytes);
    }
    return base.fsync(fd);
  };
  auto counts = m.import(manifest_of({images[0].entry, images[1].entry}), open_policy(), ops);
  // The second image was good when the first pass read it, so this refusal comes from the
  // publication pass reading the archive anew.
  EXPECT_EQ(outcome(counts), rc::kHashLengthTime);
  const auto copies = m.committed();
  // The first entry was published before the change was noticed and stays committed; the second
  // has no committed copy.
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_EQ(copies.begin()->first, images[0].entry.transient_id);
}

}  // namespace
}  // namespace epistra::relay::recovery_test
