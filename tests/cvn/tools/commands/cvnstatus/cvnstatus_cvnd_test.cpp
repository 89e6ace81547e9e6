// The built status tool against real daemons: the local report of a running `cvnd` (text, JSON
// that `jq` reads, the link count, an empty `rpc_key =` that both sides ignore alike), and the
// remote report of a node in another network namespace, reached over TCP through the local daemon,
// for an identity the node allows and for one it does not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnstatus::cvnstatus_cvnd_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Runtime;
using test::CvndNode;

const std::string kCvnd = CVND_BINARY;
const std::string kCvnstatus = CVNSTATUS_BINARY;

using test::exited;

// An instance name of this test process, so parallel tests never share a control name.
std::string instance(std::string_view tag) { return fmt::format("st-{}-{}", tag, ::getpid()); }

using Outcome = test::ToolRun;

// The tool (inside `ns` when given) with its standard error in `err_file`, no input, killed when
// it has not ended within a generous real-time bound.
asio::awaitable<Outcome> run_tool(std::vector<std::string> args, fs::path err_file, const test::NetNamespace* ns) {
  args.insert(args.begin(), kCvnstatus);
  return test::run_tool_within(std::move(args), std::move(err_file), ns);
}

// The host's listening Unix sockets once `name` is among them, within a generous real-time bound.
asio::awaitable<bool> host_listens(std::string name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (test::listens(test::run_command("ss -xlH").output, name)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await platform::sleep(50ms);
  }
}

// A daemon on this host with no interfaces of its own, the tool asking it for its report: text,
// then JSON with the link count that `jq` reads. With `rpc_key =` left empty both sides derive the
// key from the transport identity, so they still agree.
TEST(StatusAgainstCvnd, LocalReportOfARunningDaemon) {
  for (const std::string& corvane_lines : std::vector<std::string>{"", "  rpc_key =\n"}) {
    SCOPED_TRACE(corvane_lines);
    test::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const std::string name = instance(corvane_lines.empty() ? "local" : "emptykey");
    test::write_cvnd_config(home, test::cvnd_node_config(name, corvane_lines));
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
    rt.block_on([](fs::path home, fs::path tmp, std::string name) -> asio::awaitable<void> {
      CvndNode node;
      if (!co_await node.start(kCvnd, home)) co_return;
      EXPECT_TRUE(co_await node.wait_for("corvane started in Shared mode")) << node.output();
      EXPECT_TRUE(co_await host_listens("cvn/" + name + "/rpc"));

      const std::vector<std::string> text_args{"-c", home.string(), "-a"};
      auto text = co_await run_tool(text_args, tmp / "err", nullptr);
      EXPECT_EQ(text.status, 0) << text.err << node.output();
      EXPECT_NE(text.out.find("Corvane Status [cvnstatus 1.4.0]\n\n"), std::string::npos) << text.out;
      EXPECT_EQ(text.err, "");

      // -q keeps the empty key's warning (a log line on standard output) out of the JSON.
      const std::vector<std::string> json_args{"-c", home.string(), "-a", "-j", "-l", "-q"};
      auto json = co_await run_tool(json_args, tmp / "err", nullptr);
      EXPECT_EQ(json.status, 0) << json.err;
      test::put_file(tmp / "report.json", ByteSpan(reinterpret_cast<const std::uint8_t*>(json.out.data()), json.out.size()));
      const auto jq = test::run_command("jq -e '.interfaces | type == \"array\"' " + (tmp / "report.json").string());
      EXPECT_EQ(jq.exit_code, 0) << jq.output << json.out;
      const auto links = test::run_command("jq -e '.link_count' " + (tmp / "report.json").string());
      EXPECT_EQ(test::trimmed(links.output), "0") << links.output << json.out;

      EXPECT_EQ(co_await node.stop(SIGINT), exited(0)) << node.output();
    }(home, tmp.path(), name));
  }
}

// A's configuration serves TCP on its end of `veth` and remote management for the identity
// `allowed_hex`; B's is A's TCP client.
void write_managed_pair(const fs::path& home_a, const fs::path& home_b, const std::string& name_a,
                        const std::string& name_b, const test::VethPair& veth, const std::string& allowed_hex) {
  test::write_cvnd_config(
      home_a, test::cvnd_node_config(
                  name_a,
                  fmt::format("  enable_remote_management = yes\n  remote_management_allowed = {}\n", allowed_hex),
                  fmt::format("  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                              "    listen_ip = {}\n    listen_port = 4242\n",
                              veth.a_address())));
  test::write_cvnd_config(home_b, test::cvnd_node_config(name_b, "",
                                                         fmt::format("  [[Client]]\n    type = TCPClientInterface\n"
                                                                     "    enabled = yes\n    target_host = {}\n"
                                                                     "    target_port = 4242\n",
                                                                     veth.a_address())));
}

// Starts A and, once A's remote management runs, B; waits until B is A's client and B's local
// names take connections. A's remote-management identity hash as hex, or nothing when a step
// failed (each failure already reported).
asio::awaitable<std::optional<std::string>> start_managed_pair(CvndNode& a, CvndNode& b, const test::NetNamespace& ns_a,
                                                               const test::NetNamespace& ns_b, fs::path home_a,
                                                               fs::path home_b, std::string name_b) {
  if (!co_await a.start(kCvnd, home_a, {}, &ns_a)) co_return std::nullopt;
  EXPECT_TRUE(co_await a.wait_for("corvane started in Shared mode")) << a.output();
  EXPECT_TRUE(co_await a.wait_for("remote management started")) << a.output();
  if (!co_await b.start(kCvnd, home_b, {}, &ns_b)) co_return std::nullopt;
  EXPECT_TRUE(co_await b.wait_for("corvane started in Shared mode")) << b.output();
  EXPECT_TRUE(co_await a.wait_for("accepted TCP connection")) << a.output();
  const std::vector<std::string> names{"cvn/" + name_b, "cvn/" + name_b + "/rpc"};
  (void)co_await test::unix_names_once_listening(ns_b, names);
  auto node = identity::Identity::from_file((home_a / "storage" / "remote_management_identity").string());
  EXPECT_TRUE(node.has_value());
  if (!node) co_return std::nullopt;
  co_return node->hash().to_hex();
}

// Two daemons in namespaces joined by a veth pair: A serves TCP and remote management for one
// allowed identity, B is A's TCP client. The tool, run in B, starts its own stack as a client of
// B's daemon and asks A for its status with the largest wait (which must not end at once): A's
// report, status 0. An identity A does not allow gets no answer: a time-out, status 124.
TEST(StatusAgainstCvnd, RemoteReportOfANodeInAnotherNamespace) {
  test::NetNamespace ns_a("sta");
  test::NetNamespace ns_b("stb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const fs::path home_b = tmp.path() / "b";
  const fs::path allowed_id = tmp.path() / "allowed_identity";
  const fs::path other_id = tmp.path() / "other_identity";
  const auto allowed = identity::Identity::generate();
  ASSERT_TRUE(allowed.to_file(allowed_id.string()).has_value());
  ASSERT_TRUE(identity::Identity::generate().to_file(other_id.string()).has_value());
  const std::string name_b = instance("rb");
  write_managed_pair(home_a, home_b, instance("ra"), name_b, veth, allowed.hash().to_hex());
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns_a, const test::NetNamespace& ns_b, fs::path tmp, fs::path home_a,
                 fs::path home_b, std::string name_b, fs::path allowed_id,
                 fs::path other_id) -> asio::awaitable<void> {
    CvndNode a;
    CvndNode b;
    const auto managed = co_await start_managed_pair(a, b, ns_a, ns_b, home_a, home_b, name_b);
    if (!managed) co_return;
    const std::string& node_hex = *managed;

    const std::vector<std::string> allowed_args{"-c", home_b.string(), "-R", node_hex, "-i", allowed_id.string(),
                                                "-w", "18446744073709551615", "-a"};
    auto r = co_await run_tool(allowed_args, tmp / "err", &ns_b);
    EXPECT_EQ(r.status, 0) << r.err << "\n--- A\n" << a.output() << "\n--- B\n" << b.output();
    EXPECT_NE(r.out.find("Remote Corvane Status\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  Server\n    Status   : Up\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    const std::vector<std::string> other_args{"-c", home_b.string(), "-R", node_hex, "-i", other_id.string(), "-w",
                                              "10"};
    r = co_await run_tool(other_args, tmp / "err", &ns_b);
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.out, "");
    // The refusal is silence; the time-out says what may have been refused.
    EXPECT_TRUE(r.err.starts_with("cvnstatus: remote query failed: timeout while waiting for response\n"
                                  "The node took the link but sent no answer: it may not allow identity "))
        << r.err;

    EXPECT_EQ(co_await b.stop(SIGINT), exited(0)) << b.output();
    EXPECT_EQ(co_await a.stop(SIGINT), exited(0)) << a.output();
  }(ns_a, ns_b, tmp.path(), home_a, home_b, name_b, allowed_id, other_id));
}

// The figure after "Active links: " in a report; nothing when the report has none.
std::optional<std::uint64_t> active_links(const std::string& report) {
  const std::string label = "Active links: ";
  const auto at = report.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(report.substr(at + label.size()));
}

// A's active links as its own status tool reports them, once they are `wanted` or as they are when
// a generous real-time bound has passed (a link closes a moment after its last packet).
asio::awaitable<std::optional<std::uint64_t>> local_links_once(const test::NetNamespace& ns, fs::path home,
                                                               fs::path err_file, std::uint64_t wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::vector<std::string> args{"-c", home.string(), "-l"};
    auto r = co_await run_tool(args, err_file, &ns);
    const auto links = active_links(r.out);
    if ((links && *links == wanted) || std::chrono::steady_clock::now() >= deadline) co_return links;
    co_await platform::sleep(200ms);
  }
}

// Every remote query opens a link on the node it asks; ten of them leave the node's count of
// active links where it was, and each sees only its own link on top.
TEST(StatusAgainstCvnd, RemoteQueriesLeaveNoLinkBehind) {
  test::NetNamespace ns_a("rla");
  test::NetNamespace ns_b("rlb");
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  test::TempDir tmp;
  const fs::path home_a = tmp.path() / "a";
  const fs::path home_b = tmp.path() / "b";
  const fs::path allowed_id = tmp.path() / "allowed_identity";
  const auto allowed = identity::Identity::generate();
  ASSERT_TRUE(allowed.to_file(allowed_id.string()).has_value());
  const std::string name_b = instance("lb");
  write_managed_pair(home_a, home_b, instance("la"), name_b, veth, allowed.hash().to_hex());
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const test::NetNamespace& ns_a, const test::NetNamespace& ns_b, fs::path tmp, fs::path home_a,
                 fs::path home_b, std::string name_b, fs::path allowed_id) -> asio::awaitable<void> {
    CvndNode a;
    CvndNode b;
    const auto managed = co_await start_managed_pair(a, b, ns_a, ns_b, home_a, home_b, name_b);
    if (!managed) co_return;
    const std::string& node_hex = *managed;
    const fs::path err_file = tmp / "err";

    const std::vector<std::string> local_args{"-c", home_a.string(), "-l"};
    const auto before_run = co_await run_tool(local_args, err_file, &ns_a);
    const auto before = active_links(before_run.out);
    EXPECT_TRUE(before.has_value()) << before_run.out << before_run.err;
    if (!before) co_return;

    const std::vector<std::string> remote_args{"-c", home_b.string(), "-R", node_hex, "-i", allowed_id.string(), "-l"};
    std::string seen;
    for (int i = 0; i < 10; ++i) {
      auto r = co_await run_tool(remote_args, err_file, &ns_b);
      EXPECT_EQ(r.status, 0) << r.err << "\n--- A\n" << a.output();
      const auto links = active_links(r.out);
      EXPECT_TRUE(links.has_value()) << r.out;
      seen += fmt::format(" {}", links.value_or(0));
    }
    const auto after = co_await local_links_once(ns_a, home_a, err_file, *before);
    EXPECT_EQ(after, before) << "remote reports saw:" << seen << "\n--- A\n" << a.output();

    EXPECT_EQ(co_await b.stop(SIGINT), exited(0)) << b.output();
    EXPECT_EQ(co_await a.stop(SIGINT), exited(0)) << a.output();
  }(ns_a, ns_b, tmp.path(), home_a, home_b, name_b, allowed_id));
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::cvnstatus_cvnd_test
