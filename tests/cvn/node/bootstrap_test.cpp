/*
 * Checks how a node creates its configuration and identity files at first start, reads them back
 * later, and leaves alone whatever it cannot use. Most tests prepare a path in a temporary
 * directory, call one of the load-or-create functions and compare its result with what is then on
 * disk. The step that puts a new file in place is tested with single file operations swapped for
 * failing ones, and two threads act out starts that race on one directory. The remaining tests
 * cover small functions without files: socket names, client settings, bitrate bands and identity
 * copies.
 */
#include "cvn/node/bootstrap.hpp"

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>

namespace cvn::node::bootstrap_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file, so existence has to be checked separately.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream is closed on return, so the code under test finds the
// complete text.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(DefaultConfig, IsWrittenByteForByteIntoAnEmptyDirectoryAndReadBackLater) {
  cvn::test::TempDir dir;
  const std::string path = (dir.path() / "config").string();
  auto first = load_or_create_config(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  const std::string written = read_text(path);
  EXPECT_EQ(written, kDefaultConfigText);
  // Comparing with the constant alone would pass whatever the constant said. The line count, the
  // first line (42 characters and its newline) and the ending pin the text itself, so a change to
  // the default has to be repeated here.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 15);
  EXPECT_EQ(written.substr(0, 43), "# This is the default Corvane config file.\n");
  EXPECT_TRUE(written.ends_with("[[Default Interface]]\ntype = AutoInterface\nenabled = Yes\n"));
  // Read as settings, the text says what it says (not merely the defaults).
  EXPECT_EQ(first->config.section("corvane")->get("share_instance"), "Yes");
  EXPECT_EQ(first->config.section("logging")->get("loglevel"), "4");
  auto settings = config::CorvaneConfig::try_from_config(first->config);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE(settings->share_instance);
  EXPECT_FALSE(settings->enable_transport);
  EXPECT_EQ(settings->instance_name, "default");
  EXPECT_EQ(settings->loglevel, 4u);
  const auto interfaces = first->config.subsections("interfaces");
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].first, "Default Interface");
  EXPECT_EQ(interfaces[0].second->get("type"), "AutoInterface");
  EXPECT_EQ(interfaces[0].second->get_bool("enabled"), true);

  // The second start reads the file it finds.
  write_text(path, std::string(kDefaultConfigText) + "# kept\n");
  // The extra last line makes the file differ from the default, so a start that wrote the default
  // again would lose it and be noticed.
  auto second = load_or_create_config(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_TRUE(read_text(path).ends_with("# kept\n"));
}

TEST(DefaultConfig, AnythingAlreadyAtThePathIsNeverWrittenOver) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Says which sort of failure is expected. The malformed file can be opened and read, so its
    // error must not be the I/O kind.
    bool io_error;
  };
  const std::vector<Case> cases{
      {"link to a missing file", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }, true},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"malformed file", [](const fs::path& p) { write_text(p, "[corvane\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvn::test::TempDir dir;
    const fs::path path = dir.path() / "config";
    c.make(path);
    // `symlink_status` looks at the link itself. Plain `status` would follow the dangling link and
    // report that nothing is there.
    const auto before = fs::symlink_status(path).type();
    auto r = load_or_create_config(path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is<config::ConfigError::Io>(), c.io_error) << r.error().message();
    if (c.io_error) {
      EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
    }
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    // Creating a file through the dangling link would make its target, so `gone` must still be
    // missing after the refusal.
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
  }
  // A directory that does not take the new file is the I/O error too.
  cvn::test::TempDir dir;
  auto r = load_or_create_config((dir.path() / "missing" / "config").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<config::ConfigError::Io>());
  EXPECT_EQ(r.error().message().rfind("I/O error: ", 0), 0u);
}

TEST(NodeIdentity, TransportIdentityIsWrittenOnceAndTheRpcKeyIsTheDigestOfItsFile) {
  cvn::test::TempDir dir;
  const std::string path = (dir.path() / "transport_identity").string();
  auto created = load_or_create_node_identity(path, NodeIdentityKind::Transport);
  ASSERT_TRUE(created) << created.error().message();
  auto st = platform::file::stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 64u);
  // The owner-only mode matters beyond the identity itself, because the RPC key checked below is
  // computed from this file's bytes.
  EXPECT_EQ(st->mode, 0600u);

  auto again = load_or_create_node_identity(path, NodeIdentityKind::Transport);
  ASSERT_TRUE(again);
  // The same hash on the second call shows that the identity was loaded and not generated anew.
  EXPECT_EQ(again->hash(), created->hash());

  config::CorvaneConfig settings;
  choose_rpc_key(settings, *again);
  ASSERT_TRUE(settings.rpc_key);
  // An outside tool computes the digest, so the test does not repeat the code it checks.
  // `sha256sum` prints the digest before the file name, and 32 bytes in hex are the 64 characters
  // compared below.
  const auto digest = cvn::test::run_command("sha256sum '" + path + "'");
  ASSERT_EQ(digest.exit_code, 0) << digest.output;
  EXPECT_EQ(platform::hex::encode(settings.rpc_key->span()), digest.output.substr(0, 64));

  // A configured key is kept.
  config::CorvaneConfig configured;
  const Bytes mine(32, 0x5A);
  configured.rpc_key.emplace(mine);
  choose_rpc_key(configured, *again);
  EXPECT_EQ(Bytes(configured.rpc_key->span().begin(), configured.rpc_key->span().end()), mine);
}

TEST(NodeIdentity, AFileThatDoesNotLoadIsLeftAloneTransportFailsOthersRunWithAFreshOne) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"10-byte file", [](const fs::path& p) { write_text(p, "0123456789"); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cvn::test::TempDir dir;
    const fs::path path = dir.path() / "identity";
    c.make(path);
    const auto before_type = fs::symlink_status(path).type();
    // What has to survive is the target for a link and the content for a file. Reading through the
    // dangling link would give an empty string and hide a changed target.
    const std::string before = fs::is_symlink(path) ? fs::read_symlink(path).string() : read_text(path);

    // A transport identity that does not load stops the start, and the error names the path. The
    // probe identity below gets a replacement and a warning instead.
    auto transport = load_or_create_node_identity(path.string(), NodeIdentityKind::Transport);
    ASSERT_FALSE(transport);
    EXPECT_TRUE(transport.error().message().starts_with("could not load " + path.string() + ": "))
        << transport.error().message();

    // Created after the transport attempt, so the warning found below belongs to the probe call.
    log::MemorySink sink(log::Level::Warn);
    auto probe = load_or_create_node_identity(path.string(), NodeIdentityKind::Probe);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->has_private_key());
    auto warn = sink.find("identity file exists but does not load; using a fresh identity for this run only");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->field("path"), path.string());
    EXPECT_EQ(warn->field("identity"), "probe");

    EXPECT_EQ(fs::symlink_status(path).type(), before_type);
    EXPECT_EQ(fs::is_symlink(path) ? fs::read_symlink(path).string() : read_text(path), before);
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
  }
}

TEST(NodeIdentity, AFailedWriteIsAWarningAndTheNewIdentityIsUsed) {
  cvn::test::TempDir dir;
  // The parent directory does not exist, so the write fails whatever rights the test runs with; a
  // read-only directory would not stop root.
  const std::string path = (dir.path() / "missing" / "remote_management_identity").string();
  log::MemorySink sink(log::Level::Warn);
  auto id = load_or_create_node_identity(path, NodeIdentityKind::RemoteManagement);
  // The call succeeds although nothing was saved. The warning is then the only sign that the next
  // start will have another identity.
  ASSERT_TRUE(id);
  auto warn = sink.find("failed to persist remote management identity — destination hash will change on restart");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("path"), path);
  EXPECT_TRUE(warn->field("error"));
}

TEST(NetworkIdentity, LoadedCreatedOrRefusedWithoutWritingOverAnything) {
  cvn::test::TempDir dir;
  const std::string path = (dir.path() / "network").string();
  auto created = load_or_create_network_identity(path);
  ASSERT_TRUE(created) << created.error().message();
  auto loaded = load_or_create_network_identity(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->hash(), (*created)->hash());

  const fs::path link = dir.path() / "link";
  fs::create_symlink(dir.path() / "gone", link);
  // The link occupies the name, so this counts as an identity that does not load and not as a
  // missing one. The error names the setting as well as the path.
  auto refused = load_or_create_network_identity(link.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("invalid value for [corvane] network_identity: could not load " +
                                                    link.string() + ": "))
      << refused.error().message();
  EXPECT_TRUE(fs::is_symlink(link));

  // Nothing is at this path, so creation is tried and fails. Unlike the remote management identity
  // above, a network identity that cannot be saved is an error and not a warning.
  auto unwritable = load_or_create_network_identity((dir.path() / "missing" / "id").string());
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().message().find("could not generate "), std::string::npos);
}

// Two first starts on one directory race for every first-run file. Whoever wins, both must end
// up with the one file on disk: the same identity (and so the same control key), the same
// configuration, and no temporary file left behind.
TEST(FirstStart, PairedStartsAgreeOnTheFilesOnDisk) {
  const std::array<std::pair<const char*, NodeIdentityKind>, 3> identities{{
      {"transport_identity", NodeIdentityKind::Transport},
      {"remote_management_identity", NodeIdentityKind::RemoteManagement},
      {"probe_identity", NodeIdentityKind::Probe},
  }};
  // The outcome depends on how the threads interleave, so the race is run 40 times, each in a
  // fresh directory.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    cvn::test::TempDir dir;
    struct Start {
      std::optional<LoadedConfig> config;
      // A start that failed leaves nullopt at its place, which is unequal to any hash, so the
      // comparison after the join reports it. The order of the entries follows `identities`.
      std::vector<std::optional<wire::IdentityHash>> ids;
      std::optional<wire::IdentityHash> network;
    };
    std::array<Start, 2> starts;
    std::latch go(2);
    auto start = [&](Start& out) {
      // Holds each thread until the other has arrived. Without it the first could be finished
      // before the second begins, and there would be no race.
      go.arrive_and_wait();
      auto config = load_or_create_config((dir.path() / "config").string());
      if (config) out.config = std::move(*config);
      for (const auto& [name, kind] : identities) {
        auto id = load_or_create_node_identity((dir.path() / name).string(), kind);
        out.ids.push_back(id ? std::optional(id->hash()) : std::nullopt);
      }
      auto network = load_or_create_network_identity((dir.path() / "network_identity").string());
      if (network) out.network = (*network)->hash();
    };
    {
      // Each thread writes to its own element only. Leaving the block destroys both threads, which
      // joins them, so `starts` can be read below without a lock.
      std::jthread a(start, std::ref(starts[0]));
      std::jthread b(start, std::ref(starts[1]));
    }
    ASSERT_TRUE(starts[0].config && starts[1].config);
    // Two starts that both claim to have created the file would mean that one replaced the
    // other's.
    EXPECT_LE(int{starts[0].config->created} + int{starts[1].config->created}, 1);
    EXPECT_EQ(read_text(dir.path() / "config"), kDefaultConfigText);
    EXPECT_EQ(starts[0].config->config.section("logging")->get("loglevel"), "4");
    EXPECT_EQ(starts[1].config->config.section("logging")->get("loglevel"), "4");
    for (std::size_t i = 0; i < identities.size(); ++i) {
      SCOPED_TRACE(identities[i].first);
      // The file decides. Comparing the two starts only with each other would not show whether the
      // identity they agree on is the stored one.
      auto on_disk = identity::Identity::from_file((dir.path() / identities[i].first).string());
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(starts[0].ids[i], on_disk->hash());
      EXPECT_EQ(starts[1].ids[i], on_disk->hash());
    }
    auto network_on_disk = identity::Identity::from_file((dir.path() / "network_identity").string());
    ASSERT_TRUE(network_on_disk);
    EXPECT_EQ(starts[0].network, network_on_disk->hash());
    EXPECT_EQ(starts[1].network, network_on_disk->hash());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    // One configuration, three node identities and one network identity make five; a temporary
    // file left behind would make it six.
    EXPECT_EQ(entries, 5u) << "only the first-run files, no temporary ones";
  }
}

// Where the file system has no hard links the flushed temporary file is renamed to the name
// without replacing; where it cannot do that either, the file is written in place, and a write
// that fails there leaves nothing at the name, so the next start makes the file anew instead of
// reading half of one.
TEST(FirstStart, WithoutHardLinksTheNameHoldsAWholeFileOrNothing) {
  using Steps = PublishSteps;
  const auto fails = [](int err) {
    return [err](const std::string&, const std::string&) -> std::expected<void, platform::IoError> {
      return std::unexpected(platform::IoError::from_errno(err));
    };
  };
  const std::string content = "a whole node file";
  // A view of the bytes of `content`, which must therefore outlive it and stay unchanged.
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  const auto entries = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };

  {
    SCOPED_TRACE("no links: renamed without replacing");
    cvn::test::TempDir dir;
    Steps steps = system_publish_steps();
    // Linux reports EPERM when a file system cannot make hard links. The other steps stay the real
    // ones, so the file gets its name by the rename.
    steps.link = fails(EPERM);
    const std::string path = (dir.path() / "transport_identity").string();
    ASSERT_TRUE(publish_new_file(path, bytes, 0600, steps));
    EXPECT_EQ(read_text(path), content);
    // 0600 is read and write for the owner, and it has to hold for the file that arrives by rename
    // too.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"transport_identity"}) << "no temporary file left";
    write_text(dir.path() / "config", "mine");
    // The name is taken this time. An ordinary rename would silently replace the file, so the
    // refusal and the untouched content show that the non-replacing form is used.
    auto again = publish_new_file((dir.path() / "config").string(), bytes, 0644, steps);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), platform::IoError::Kind::AlreadyExists);
    EXPECT_EQ(read_text(dir.path() / "config"), "mine");
  }
  {
    SCOPED_TRACE("neither links nor such renames: written in place, a failed write taken back");
    cvn::test::TempDir dir;
    Steps steps = system_publish_steps();
    steps.link = fails(EOPNOTSUPP);
    // Linux answers EINVAL when a file system does not support the flag that forbids replacing.
    // With both ways closed, only writing in place is left.
    steps.rename_no_replace = fails(EINVAL);
    int writes = 0;
    bool disk_full = true;
    steps.write = [&](const platform::Fd& fd, ByteSpan b) -> std::expected<void, platform::IoError> {
      // Write 1 fills the temporary file and succeeds. Write 2 goes to the final name, puts down
      // the first five bytes, "a who", and then reports a full disk, so a partial file really
      // exists at the moment of failure.
      if (++writes == 1 || !disk_full) return platform::file::write_all(fd, b);  // the first: the temporary file
      (void)platform::file::write_all(fd, b.first(5));
      return std::unexpected(platform::IoError::from_errno(ENOSPC));
    };
    const std::string path = (dir.path() / "transport_identity").string();
    auto failed = publish_new_file(path, bytes, 0600, steps);
    ASSERT_FALSE(failed);
    // The caller sees the error of the write, not the earlier ones from the link or the rename,
    // which only chose the way.
    EXPECT_EQ(failed.error().raw_os_error(), ENOSPC);
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(entries(dir.path()).empty()) << "a partial file or a temporary one was left";
    disk_full = false;
    // The same path works now because the failed attempt left nothing there; a leftover would make
    // the name count as taken.
    ASSERT_TRUE(publish_new_file(path, bytes, 0600, steps));
    EXPECT_EQ(read_text(path), content);
  }
}

// A FIFO (or anything else that is not a regular file) at the name of a node file is refused at
// once with its name: opening it for reading would wait for a writer that never comes.
TEST(FirstStart, ANodeFileThatIsNotARegularFileIsRefusedByName) {
  cvn::test::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path identity = dir.path() / "transport_identity";
  // The owner may read and write both pipes, so the refusals below come from the kind of file and
  // not from its permissions.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(identity.c_str(), 0600), 0);

  auto cfg = load_or_create_config(config.string());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "I/O error: not a regular file: " + config.string() + " (a FIFO)");

  auto transport = load_or_create_node_identity(identity.string(), NodeIdentityKind::Transport);
  ASSERT_FALSE(transport);
  // The inner text is the same as for the configuration; only the part in front differs, as the
  // identity error also says which file could not be loaded.
  EXPECT_EQ(transport.error().message(),
            "could not load " + identity.string() + ": io error: not a regular file: " + identity.string() + " (a FIFO)");

  log::MemorySink sink(log::Level::Warn);
  // The pipe takes the same way as the short file and the dangling link: a warning, and a fresh
  // identity for this run.
  auto probe = load_or_create_node_identity(identity.string(), NodeIdentityKind::Probe);
  ASSERT_TRUE(probe);
  auto warn = sink.find("identity file exists but does not load; using a fresh identity for this run only");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("path"), identity.string());
  EXPECT_EQ(fs::status(identity).type(), fs::file_type::fifo) << "left for the operator";

  auto network = load_or_create_network_identity(identity.string());
  ASSERT_FALSE(network);
  EXPECT_NE(network.error().message().find("not a regular file: " + identity.string()), std::string::npos)
      << network.error().message();
}

TEST(SharedInstanceNames, AbstractSocketNamesAndTheirDisplayForm) {
  using namespace std::string_literals;
  // The `s` suffix makes a string with a known length, so the leading zero byte is kept. As a
  // plain C string the expected value would end at once. On Linux that leading zero byte marks an
  // abstract socket name, which has no file.
  EXPECT_EQ(shared_unix_socket_path("default"), "\0cvn/default"s);
  EXPECT_EQ(shared_unix_rpc_socket_path("default"), "\0cvn/default/rpc"s);
  const std::string shown = socket_path_display(shared_unix_socket_path("default"));
  EXPECT_EQ(shown, "\\0cvn/default");
  // The name has 12 bytes, a zero byte and the 11 characters of "cvn/default". Showing the zero
  // byte as a backslash and a 0 takes one character more, hence 13.
  EXPECT_EQ(shown.size(), 13u);
  EXPECT_EQ(socket_path_display(""), "");
  EXPECT_EQ(socket_path_display("/run/x.sock"), "/run/x.sock");

  const interface::TcpClientConfig client = shared_tcp_client_config(37428);
  EXPECT_EQ(client.name, "SharedInstanceClient");
  EXPECT_EQ(client.target_host, "127.0.0.1");
  EXPECT_EQ(client.target_port, 37428);
  // Compared with a freshly built configuration instead of a number, so the check holds if the
  // default timeout changes.
  EXPECT_EQ(client.connect_timeout, interface::TcpClientConfig("x", "y", 1).connect_timeout);
}

TEST(ForcedBitrate, BandEdgesGiveTheirHardwareMtu) {
  // The pairs sit on both sides of the edges. The lower edges belong to the band below: 62'500
  // still gives 500 and 62'501 gives 1'024. The last edge belongs to the band above: 999'999'999
  // gives 262'144 and 1'000'000'000 itself gives 524'288.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> table{
      {1, 500},           {62'500, 500},         {62'501, 1'024},       {1'000'000, 1'024},   {1'000'001, 2'048},
      {2'000'000, 2'048}, {2'000'001, 4'096},    {5'000'001, 8'192},    {10'000'001, 16'384}, {100'000'001, 32'768},
      {200'000'001, 65'536}, {400'000'001, 131'072}, {750'000'001, 262'144}, {999'999'999, 262'144},
      {1'000'000'000, 524'288},
  };
  for (const auto& [bitrate, mtu] : table) EXPECT_EQ(hardware_mtu_for_forced_bitrate(bitrate), mtu) << bitrate;
  // Applying it to a handle is seen through the accepted-connection pump.
}

TEST(CloneIdentity, OnlyAnIdentityThatCanSignIsCopied) {
  const identity::Identity full = identity::Identity::generate();
  auto copy = clone_identity(full);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->hash(), full.hash());
  // Built from the public key alone, this identity has nothing to sign with, so the copy is
  // refused instead of yielding one that fails later.
  auto public_only = identity::Identity::from_public_key(full.get_public_key());
  ASSERT_TRUE(public_only);
  EXPECT_FALSE(clone_identity(*public_only));
}

}  // namespace
}  // namespace cvn::node::bootstrap_test
