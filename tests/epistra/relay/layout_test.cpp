// The relay store's paths and reads on real files: bounded reads, the canonical store root, sibling
// and index paths, component-wise path comparison and extensions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::layout_test {
namespace {

using namespace epistra::relay::propagation_store_v2;
namespace fs = std::filesystem;
using cvn::Bytes;

// "" for success, else the error's text.
template <class T>
std::string outcome(const std::expected<T, IoError>& r) {
  // Success maps to the empty string, so a table can hold the expected text of both outcomes and a
  // mismatch prints the actual error.
  return r ? "" : r.error().message();
}

TEST(RelayReadBounded, ReadsWithinTheBoundAndRefusesEverythingElse) {
  cvn::test::TempDir dir;
  const fs::path exact = dir.path() / "exact";
  const fs::path over = dir.path() / "over";
  const fs::path link = dir.path() / "link";
  const fs::path sub = dir.path() / "sub";
  // The two sizes straddle the bound: 4096 bytes equal it and must be read, 4097 are one too many
  // and must be refused.
  cvn::test::put_file(exact, Bytes(4096, 7));
  cvn::test::put_file(over, Bytes(4097, 7));
  // The target is the file that is accepted under its own path, so the refusal of this row can
  // come from the link alone.
  fs::create_symlink(exact, link);
  fs::create_directory(sub);
  const struct {
    std::string path;
    std::size_t bound;
    std::string error;
  } cases[] = {
      {exact.string(), 4096, ""},
      {over.string(), 4096, "store record is not a bounded regular file"},
      {link.string(), 4096, "store record is not a bounded regular file"},
      {sub.string(), 4096, "store record is not a bounded regular file"},
      // A file that reports no size but reads longer than the bound.
      {"/proc/self/status", 10, "store record grew beyond its bound"},
  };
  for (const auto& c : cases) {
    auto r = read_bounded(c.path, c.bound);
    EXPECT_EQ(outcome(r), c.error) << c.path;
    // The row for `exact` is the one expected to succeed, so the content can be compared with a
    // fixed value.
    if (r) {
      EXPECT_EQ(*r, Bytes(4096, 7));
    }
  }
  // The same procfs file passes under a bound of 65,536 bytes, so its refusal above came from the
  // length read and not from the kind of file.
  auto small = read_bounded("/proc/self/status", 1 << 16);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_GT(small->size(), 0u);
  // A missing file is the file system's own failure, unchanged.
  auto missing = read_bounded((dir.path() / "none").string(), kRecordFileBound);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), cvn::platform::file::lstat((dir.path() / "none").string()).error());
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(store_error("x").kind(), IoError::Kind::InvalidData);
}

// Links, repeated slashes and "." are resolved in the parent, while the last component is judged
// as it stands: it may be absent but not a link. The parent must exist, as the row with "absent"
// shows.
TEST(RelayCanonicalLegacy, ResolvesTheParentAndKeepsTheRootsOwnName) {
  cvn::test::TempDir dir;
  // The temporary directory may itself lie behind a link, so results are compared with its
  // resolved form while the inputs below use the unresolved one.
  const std::string base = cvn::platform::file::realpath(dir.path().string()).value();
  fs::create_directory(dir.path() / "d");
  fs::create_directory_symlink(dir.path() / "d", dir.path() / "dlink");
  cvn::test::put_file(dir.path() / "d" / "relay", Bytes{1});
  fs::create_symlink(dir.path() / "d" / "relay", dir.path() / "d" / "relaylink");
  const std::string t = dir.path().string();
  const struct {
    std::string root;
    std::string result;  // the path, or "!" followed by the error text
  } cases[] = {
      {t + "/d/relay", base + "/d/relay"},
      {t + "/d/new_root", base + "/d/new_root"},
      {t + "/dlink/relay", base + "/d/relay"},
      {t + "/dlink/./relay/", base + "/d/relay"},
      {t + "//d//relay", base + "/d/relay"},
      {t + "/d/relaylink", "!store root cannot be a symbolic link"},
      {t + "/dlink/relaylink", "!store root cannot be a symbolic link"},
      {t + "/d/..", "!invalid store path"},
      {t + "/d/.", base + "/d"},
      {".", "!invalid store path"},
      {"..", "!invalid store path"},
      {"/", "!store path has no file name"},
      {t + "/absent/relay", "!No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = canonical_legacy(c.root);
    EXPECT_EQ(r ? *r : "!" + r.error().message(), c.result) << c.root;
    if (r) {
      // A root ending in a dot component would have no file name of its own, and the sibling paths
      // are built by appending to that name.
      const auto last = store_path::components(*r).back();
      EXPECT_NE(last, ".");
      EXPECT_NE(last, "..");
    }
  }
  // A relative root resolves against the working directory.
  const std::string cwd = cvn::platform::file::realpath(".").value();
  // The root need not exist in the working directory; a bare name and one with a leading "./" must
  // give the same absolute path.
  EXPECT_EQ(canonical_legacy("relay_root").value(), cwd + "/relay_root");
  auto ro = canonical_legacy("./relay_root");
  EXPECT_EQ(ro.value(), cwd + "/relay_root");
}

TEST(RelayStorePaths, SiblingsAndTheIndexSitBesideTheObject) {
  cvn::test::TempDir dir;
  EntryManifest m;
  // Fixed identifiers make the file name and the index name the same on each run.
  m.transient_id.fill(0xab);
  m.admission_id.fill(0x01);
  const std::string objects = dir.path().string();
  const std::string name = m.filename();
  const std::string object = objects + "/" + name;
  const std::string h = cvn::platform::hex::encode(m.transient_id);
  // A sibling appends its suffix to the object's whole file name, while the index name is built
  // from the transient id alone. Repeated and trailing slashes vanish, and a bare name gives a
  // bare result with no directory in front.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {sibling(object, ".entry").value(), object + ".entry"},
      {manifest_path(object).value(), object + ".entry"},
      {deletion_path(object).value(), object + ".delete"},
      {sibling(objects + "//" + name + "/", ".entry").value(), object + ".entry"},
      {sibling(name, ".delete").value(), name + ".delete"},
      {outcome(sibling("/", ".entry")), "store path has no file name"},
      {outcome(sibling(objects + "/..", ".entry")), "store path has no file name"},
      {index_path(object, m).value(), objects + "/" + h + ".active"},
      {index_path(name, m).value(), h + ".active"},
      {outcome(index_path("/", m)), "object has no parent"},
      {outcome(index_path("", m)), "object has no parent"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Files written at those paths land in the object's own directory.
  cvn::test::put_file(object, Bytes{1});
  cvn::test::put_file(manifest_path(object).value(), Bytes{2});
  cvn::test::put_file(index_path(object, m).value(), Bytes{3});
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir.path())) listed.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. After sorting, the object comes before its ".entry"
  // file because its name is a prefix of that one.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{h + ".active", name, name + ".entry"}));
}

TEST(RelayStorePaths, ComparesComponentsAndReadsExtensions) {
  // The comparison is made on the text and never asks the file system: "." and extra slashes drop
  // out, but ".." stays, since "a/../b" need not be "b" when "a" is a link. A leading slash
  // counts, so "/a" and "a" differ.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } pairs[] = {
      {"a//b/./c/", "a/b/c", true}, {"/x/y", "/x/y/", true}, {"/x/./y", "/x/y", true},
      {"/a", "a", false},           {"./a", "a", false},     {"a/../b", "b", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(store_path::same(p.a, p.b), p.same) << p.a << " " << p.b;

  // A dot that begins the file name starts no extension, so ".delete" has none. A final dot gives
  // an empty extension, which is not the same as no extension.
  const struct {
    const char* path;
    std::optional<std::string> ext;
  } exts[] = {
      {"objects/N.delete", "delete"}, {".delete", std::nullopt}, {"objects/.delete", std::nullopt},
      {"a.b.active", "active"},       {"N", std::nullopt},       {"foo.", ""},
      {"a/..", std::nullopt},         {"x.peer/", "peer"},       {"/", std::nullopt},
  };
  for (const auto& e : exts) EXPECT_EQ(store_path::extension(e.path), e.ext) << e.path;
  EXPECT_EQ(store_path::parent("/a"), "/");
  // A bare name has an empty parent, which callers must keep apart from the missing parent of "/".
  EXPECT_EQ(store_path::parent("a"), "");
  EXPECT_EQ(store_path::parent("/"), std::nullopt);
}

TEST(RelayMigrationRequired, TravelsAsAnOtherErrorWithItsText) {
  const IoError e = MigrationRequired{}.to_io_error();
  EXPECT_EQ(e.kind(), IoError::Kind::Other);
  EXPECT_EQ(e.message(), "MigrationRequired: stop all legacy relay writers and run explicit offline store migration");
  EXPECT_EQ(MigrationRequired{}.debug(), "MigrationRequired");
  EXPECT_TRUE(is_migration_required(e));
  // The text alone is not enough: the same words under the kind InvalidData are not taken for a
  // required migration, so both the kind and the text must survive on the way to the caller.
  EXPECT_FALSE(is_migration_required(IoError(IoError::Kind::InvalidData, std::string(MigrationRequired::kText))));
}

}  // namespace
}  // namespace epistra::relay::layout_test
