// One local run of the status tool against real peers: the fake daemon of rpc_peer.py (abstract
// control name or loopback TCP), nothing listening, a wrong key; and the key, wait and message rules
// on their own.
#include "cvn/tools/commands/cvnstatus/local_query.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/rpc/auth.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnstatus::local_query_test {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using config::SharedInstanceRpcEndpoint;

const std::string kKeyHex = "6c6f63616c2071756572792074657374206b6579";  // "local query test key"

config::CorvaneConfig settings_of(const std::string& text) {
  auto config = config::Config::parse(text);
  EXPECT_TRUE(config.has_value());
  auto settings = config::CorvaneConfig::try_from_config(*config);
  EXPECT_TRUE(settings.has_value());
  return settings ? std::move(*settings) : config::CorvaneConfig{};
}

Bytes key_bytes(const std::optional<config::RpcKey>& key) {
  return key ? Bytes(key->span().begin(), key->span().end()) : Bytes{};
}

// Writes a fresh transport identity into the storage tree; gives the key derived from it.
Bytes write_transport_identity(const fs::path& configdir) {
  const auto storage = config::StoragePaths::from_config_dir(configdir).storage_dir;
  fs::create_directories(storage);
  const auto id = identity::Identity::generate();
  EXPECT_TRUE(id.to_file((storage / "transport_identity").string()).has_value());
  const auto secret = id.get_private_key();
  const auto key = rpc::derive_rpc_key(secret->span());
  return Bytes(key.span().begin(), key.span().end());
}

TEST(LocalWait, WholeSecondsSaturateAtTheLargestDuration) {
  EXPECT_EQ(seconds_to_wait(0), 0s);
  EXPECT_EQ(seconds_to_wait(5), 5s);
  EXPECT_EQ(seconds_to_wait(9'223'372'036), 9'223'372'036s);
  EXPECT_EQ(seconds_to_wait(9'223'372'037), platform::Duration::max());
  EXPECT_EQ(seconds_to_wait(UINT64_MAX), platform::Duration::max());
  // The largest wait still gives a deadline after now, not one that wrapped into the past.
  const auto now = platform::system_clock().now();
  EXPECT_GT(platform::saturating_add(now, seconds_to_wait(UINT64_MAX)), now + 1'000'000h);
}

TEST(LocalRpcKey, ConfiguredElseDerivedFromTheTransportIdentity) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  // Neither: no key (and nothing created).
  EXPECT_FALSE(local_rpc_key(home, settings_of("[corvane]\n")).has_value());
  EXPECT_FALSE(fs::exists(home));

  // A configured key is copied as it is, identity or not.
  const Bytes derived = write_transport_identity(home);
  EXPECT_EQ(key_bytes(local_rpc_key(home, settings_of("[corvane]\nrpc_key = " + kKeyHex + "\n"))),
            platform::hex::decode(kKeyHex).value());
  // Without one (and with an empty one, which the settings drop, as the daemon does) the key is
  // SHA-256 of the transport identity's private key.
  EXPECT_EQ(key_bytes(local_rpc_key(home, settings_of("[corvane]\n"))), derived);
  EXPECT_EQ(key_bytes(local_rpc_key(home, settings_of("[corvane]\nrpc_key =\n"))), derived);

  // An unreadable identity gives no key.
  const auto id_path = config::StoragePaths::from_config_dir(home).storage_dir / "transport_identity";
  test::put_file(id_path, Bytes(10, 0x42));
  EXPECT_FALSE(local_rpc_key(home, settings_of("[corvane]\n")).has_value());
}

TEST(LocalRpcFailureMessage, ChosenByTheKindOfError) {
  const fs::path home("/cfg/home");
  const SharedInstanceRpcEndpoint unix_ep{SharedInstanceRpcEndpoint::Unix{std::string("\0cvn/x/rpc", 10)}};
  const SharedInstanceRpcEndpoint tcp_ep{SharedInstanceRpcEndpoint::Tcp{37429}};
  struct Case {
    const SharedInstanceRpcEndpoint* endpoint;
    rpc::RpcError error;
    std::string text;
  };
  const std::string refused = platform::IoError::from_errno(ECONNREFUSED).message();
  const std::string missing = platform::IoError::from_errno(ENOENT).message();
  for (const Case& c : std::vector<Case>{
           {&unix_ep, rpc::RpcError::authentication_failed(),
            "local RPC authentication failed for cvnd-compatible daemon at \\0cvn/x/rpc.\n"
            "This usually means a config mismatch (different --config, rpc_key, or transport_identity) or another "
            "app is owning the control port.\n"
            "System Corvane defaults are 37428/37429; Halcyone app-private configs use 37430/37431.\n"
            "Config checked: /cfg/home/config.\n"
            "If rpc_key is unset, the fallback key is derived from /cfg/home/storage/transport_identity."},
           {&tcp_ep, rpc::RpcError::io(platform::IoError::from_errno(ECONNREFUSED)),
            "could not connect to local cvnd-compatible daemon at 127.0.0.1:37429: " + refused +
                ".\nStart cvnd with the same --config directory, or check shared_instance_type and "
                "instance_control_port in /cfg/home/config. System Corvane defaults are 37428/37429; Halcyone "
                "app-private configs use 37430/37431."},
           {&unix_ep, rpc::RpcError::io(platform::IoError::from_errno(ENOENT)),
            "could not connect to local cvnd-compatible daemon at \\0cvn/x/rpc: " + missing +
                ".\nStart cvnd with the same --config directory, or check shared_instance_type and "
                "instance_control_port in /cfg/home/config. System Corvane defaults are 37428/37429; Halcyone "
                "app-private configs use 37430/37431."},
           {&unix_ep, rpc::RpcError::timed_out("challenge read timeout"),
            "timed out while talking to local cvnd-compatible daemon at \\0cvn/x/rpc: challenge read timeout.\n"
            "The connection was made but no challenge came: the daemon may be serving as many control connections "
            "as it takes, or be out of file descriptors (see its log)."},
           {&unix_ep, rpc::RpcError::timed_out("welcome read timeout"),
            "timed out while talking to local cvnd-compatible daemon at \\0cvn/x/rpc: welcome read timeout.\n"
            "If a process is listening there, it may not be cvnd-compatible or may be using a different local RPC "
            "auth key. Config checked: /cfg/home/config."},
           {&tcp_ep, rpc::RpcError::io(platform::IoError(platform::IoError::Kind::UnexpectedEof, "early end")),
            "could not query local cvnd-compatible daemon at 127.0.0.1:37429 using /cfg/home/config: "
            "I/O error: early end\nIt closed the connection before the handshake was done: it may be serving as many "
            "control connections as it takes, or be out of file descriptors (see its log)."},
           {&tcp_ep, rpc::RpcError::deserialization("bad map"),
            "could not query local cvnd-compatible daemon at 127.0.0.1:37429 using /cfg/home/config: "
            "deserialization error: bad map"},
       }) {
    EXPECT_EQ(local_rpc_failure_message(*c.endpoint, home, c.error), c.text);
  }
}

// --- whole runs --------------------------------------------------------------------------------

struct Printed {
  std::uint8_t status = 255;
  std::string out;
  std::string err;
};

// A peer script as a child process, killed when the test ends, and what it has printed so far.
using Peer = test::PeerProcess;

asio::awaitable<Peer> spawn_peer(std::vector<std::string> args, std::string ready) {
  std::vector<std::string> argv{"/usr/bin/python3", CVN_TEST_TOOLS_DIR "/rpc_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::spawn_peer_within(std::move(argv), std::move(ready));
}

// Accepts one connection, stops listening (so the name is free again before the caller sees the
// hang-up), writes `bytes` and hangs up.
asio::awaitable<void> answer_once_and_hang_up(platform::UnixListener listener, Bytes bytes) {
  std::optional<platform::UnixListener> held(std::move(listener));
  auto stream = co_await held->accept();
  held.reset();
  if (!stream) co_return;
  if (!bytes.empty()) (void)co_await stream->write_all(bytes);
}

Bytes frame(std::string_view payload) {
  Bytes out{0, 0, 0, static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A loopback TCP port bound without listening, released with the object.
struct BoundPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;

  BoundPort() {
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  ~BoundPort() {
    if (fd >= 0) ::close(fd);
  }
};

class LocalRun : public ::testing::Test {
 protected:
  LocalRun() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    instance_ = std::string("q51-") + info->name() + "-" + std::to_string(::getpid());
  }

  fs::path home() const { return dir_.path() / "home"; }
  const std::string& instance() const { return instance_; }

  void write_config(const std::string& corvane_lines) {
    fs::create_directories(home());
    const std::string text = "[corvane]\n  instance_name = " + instance_ + "\n" + corvane_lines;
    test::put_file(home() / "config", ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  Peer start_peer(std::vector<std::string> args, std::string ready = "\n") {
    return rt_.block_on(spawn_peer(std::move(args), std::move(ready)));
  }
  bool peer_says(Peer& p, const std::string& needle) { return rt_.block_on(test::peer_says_within(p, needle)); }

  // A peer on this instance's abstract control name that writes `bytes` to the first caller and
  // hangs up.
  void listen_once(Bytes bytes) {
    auto listener = rt_.block_on(platform::UnixListener::bind(std::string(1, '\0') + "cvn/" + instance_ + "/rpc"));
    ASSERT_TRUE(listener.has_value());
    (void)rt_.spawn(answer_once_and_hang_up(std::move(*listener), std::move(bytes)));
  }

  Printed run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"-c", home().string()});
    auto args = Args::try_parse(argv);
    EXPECT_TRUE(args.has_value());
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
    const std::uint8_t status = rt_.block_on(run_local_once(*args, console));
    return Printed{status, out.str(), err.str()};
  }

 private:
  test::TempDir dir_;
  std::string instance_;
  platform::Runtime rt_{platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(LocalRun, TextReportFromTheDaemonOnTheAbstractControlName) {
  write_config("  rpc_key = " + kKeyHex + "\n");
  Peer daemon = start_peer({"daemon", kKeyHex, instance()}, "ready\n");
  ASSERT_TRUE(daemon.child.has_value());
  auto r = run({"-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Corvane Status [cvnstatus 1.4.0]\n\n  AutoInterface[Default]\n")) << r.out;
  EXPECT_NE(r.out.find("\n  Serial\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Active links"), std::string::npos) << r.out;
  EXPECT_TRUE(peer_says(daemon, "control answered\n")) << daemon.text;
}

// -l asks on a second connection; this daemon answers it with interface statistics, which do not
// decode as a link count, so the report is printed without the link line.
TEST_F(LocalRun, JsonReportWithAnUnusableLinkCount) {
  write_config("  rpc_key = " + kKeyHex + "\n");
  Peer daemon = start_peer({"daemon", kKeyHex, instance()}, "ready\n");
  auto r = run({"-a", "-j", "-l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto json = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << r.out;
  ASSERT_EQ(json["interfaces"].size(), 2u) << r.out;
  EXPECT_EQ(json["interfaces"][0]["name"], "AutoInterface[Default]");
  EXPECT_FALSE(json.contains("link_count")) << r.out;
  EXPECT_TRUE(peer_says(daemon, "control answered\ncontrol answered\n")) << daemon.text;
}

TEST_F(LocalRun, KeyDerivedFromTheTransportIdentityWhenNoneIsConfigured) {
  write_config("  rpc_key =\n");
  const Bytes key = write_transport_identity(home());
  Peer daemon = start_peer({"daemon", platform::hex::encode(key), instance()}, "ready\n");
  auto r = run({"-a", "-j"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
}

TEST_F(LocalRun, ControlPortOnLoopbackTcp) {
  Peer daemon = start_peer({"canned", kKeyHex, "tcp", instance(), "interface_stats"});
  ASSERT_TRUE(daemon.text.starts_with("tcp ")) << daemon.text;
  const std::string port = daemon.text.substr(4, daemon.text.find('\n') - 4);
  write_config("  rpc_key = " + kKeyHex + "\n  shared_instance_type = tcp\n  instance_control_port = " + port + "\n");
  auto r = run({"-a", "-j"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(peer_says(daemon, "served\n")) << daemon.text;
  EXPECT_NE(daemon.text.find("request {'get': 'interface_stats'}"), std::string::npos) << daemon.text;
}

TEST_F(LocalRun, TheDaemonsErrorTextIsShown) {
  Peer daemon = start_peer({"canned", kKeyHex, "unix", instance(), "error"});
  write_config("  rpc_key = " + kKeyHex + "\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cvnstatus: destination not found\n");
}

// Whatever owns the control port may answer with terminal escapes (ESC, BEL, the 8-bit CSI) and a
// long text: the error text reaches standard error escaped, cut to its first KiB with an ellipsis.
// (An answer of another kind never decodes for this request, so the "unexpected response" text,
// which goes through the same function, is shown by LocalPeerText below.)
TEST_F(LocalRun, TheDaemonsErrorTextIsEscapedAndBounded) {
  Peer peer = start_peer({"canned", kKeyHex, "unix", instance(), "hostile_error"});
  write_config("  rpc_key = " + kKeyHex + "\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // 19 bytes before the tail: ESC "]0;owned" BEL, U+009B (2 bytes), "denied ".
  EXPECT_EQ(r.err, "cvnstatus: \\x1b]0;owned\\x07\\xc2\\x9bdenied " + std::string(kLocalPeerTextLimit - 19, 'e') +
                       "\u2026\n");
  EXPECT_TRUE(peer_says(peer, "served\n")) << peer.text;
}

// The cut keeps a character whole or leaves it out, and text within the limit is only escaped.
TEST(LocalPeerText, CutAtACharacterBoundary) {
  EXPECT_EQ(local_peer_text("ok \x1b[31m"), "ok \\x1b[31m");
  const std::string fits(kLocalPeerTextLimit, 'a');
  EXPECT_EQ(local_peer_text(fits), fits);
  // A two-byte character straddling the limit is dropped whole.
  const std::string straddles = std::string(kLocalPeerTextLimit - 1, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(local_peer_text(straddles), std::string(kLocalPeerTextLimit - 1, 'a') + "\u2026");
  // One that ends at the limit is kept.
  const std::string ends_at = std::string(kLocalPeerTextLimit - 2, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(local_peer_text(ends_at), std::string(kLocalPeerTextLimit - 2, 'a') + "\u00e9\u2026");
}

TEST_F(LocalRun, AWrongKeyIsAnAuthenticationFailure) {
  write_config("  rpc_key = 00112233\n");
  Peer daemon = start_peer({"daemon", kKeyHex, instance()}, "ready\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cvnstatus: local RPC authentication failed for cvnd-compatible daemon at \\0cvn/" +
                                instance() + "/rpc.\n"))
      << r.err;
}

TEST_F(LocalRun, NothingListening) {
  write_config("  rpc_key = " + kKeyHex + "\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("cvnstatus: could not connect to local cvnd-compatible daemon at \\0cvn/" +
                                instance() + "/rpc: " + platform::IoError::from_errno(ECONNREFUSED).message() +
                                ".\nStart cvnd with the same --config directory"))
      << r.err;

  // A loopback port held bound but not listening for the whole run: a connection is refused, and
  // no test running alongside can take the port meanwhile.
  const BoundPort held;
  ASSERT_GE(held.fd, 0);
  const std::uint16_t port = held.port;
  ASSERT_NE(port, 0);
  write_config("  rpc_key = " + kKeyHex + "\n  shared_instance_type = tcp\n  instance_control_port = " +
               std::to_string(port) + "\n");
  r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("cvnstatus: could not connect to local cvnd-compatible daemon at 127.0.0.1:" +
                                std::to_string(port) + ": " +
                                platform::IoError::from_errno(ECONNREFUSED).message() + ".\n"))
      << r.err;
}

TEST_F(LocalRun, APeerThatIsNoDaemon) {
  struct Case {
    Bytes written;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           // Hangs up at once: before any challenge no key is to blame, a busy daemon may be.
           {{}, "cvnstatus: could not query local cvnd-compatible daemon at \\0cvn/" + instance() + "/rpc using " +
                    (home() / "config").string() +
                    ": I/O error: early end of stream\nIt closed the connection before the handshake was done: it may "
                    "be serving as many control connections as it takes, or be out of file descriptors (see its "
                    "log).\n"},
           // A challenge frame shorter than the prefix, and one of 11 bytes or more without it.
           {frame("#CHALLENGE"), "cvnstatus: local RPC authentication failed for cvnd-compatible daemon at "},
           {frame("#NOTACHALLENGE#0123456789"),
            "cvnstatus: local RPC authentication failed for cvnd-compatible daemon at "},
       }) {
    write_config("  rpc_key = " + kKeyHex + "\n");
    listen_once(c.written);
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

TEST_F(LocalRun, FailuresBeforeAnyConnection) {
  struct Case {
    std::string config;  // empty: no configuration file
    std::vector<std::string> argv;
    std::string err;
  };
  const std::string config_path = (home() / "config").string();
  for (const Case& c : std::vector<Case>{
           {"", {}, "cvnstatus: could not read config at " + config_path + ": "},
           {"", {"-d"}, "cvnstatus: could not read config at " + config_path + ": "},
           {"  instance_control_port = many\n", {}, "cvnstatus: invalid configuration in " + config_path + ": "},
           {"\n", {},
            "cvnstatus: no rpc_key configured and no transport identity at " + config_path +
                " \u2014 nothing to query.\n"},
       }) {
    fs::remove_all(home());
    if (!c.config.empty()) write_config(c.config);
    auto r = run(c.argv);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::local_query_test
