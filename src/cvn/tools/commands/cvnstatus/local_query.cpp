// One local run of the status tool.
#include "cvn/tools/commands/cvnstatus/local_query.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/rpc/auth.hpp"
#include "cvn/rpc/client.hpp"
#include "cvn/tools/commands/cvnstatus/discovered.hpp"
#include "cvn/tools/commands/cvnstatus/local_report.hpp"
#include "cvn/tools/commands/cvnstatus/report_text.hpp"

namespace cvn::tools::cvnstatus {

namespace fs = std::filesystem;

using config::SharedInstanceRpcEndpoint;

namespace {

// Turns a configuration directory into a printed report or one explained failure. run_local_once
// drives the rest in a fixed order: it parses the settings, branches off to the discovered listing
// if asked, finds a key, then awaits the statistics exchange and, with link_stats, a second
// exchange after it. Later steps need the results of earlier ones, so a failure up to the
// statistics answer ends the run with 1, while the link count may fail without changing the
// result. Key and endpoint live in the coroutine's frame and serve both exchanges.
fs::path local_config_file(const fs::path& configdir) { return configdir / "config"; }

// Used both to load the fallback key and to name the file in the authentication message, so the
// path the user is told is the one that was tried.
fs::path local_identity_file(const fs::path& configdir) {
  return config::StoragePaths::from_config_dir(configdir).storage_dir / "transport_identity";
}

// Two errors count as nobody there: a socket name that does not exist, and a refused connection.
// Other I/O errors mean something else went wrong and get their own wording.
bool nothing_listening(const platform::IoError& e) {
  return e.kind() == platform::IoError::Kind::NotFound || e.raw_os_error() == ECONNREFUSED;
}

}  // namespace

platform::Duration seconds_to_wait(std::uint64_t secs) {
  using Seconds = std::chrono::duration<std::int64_t>;
  // The cast truncates to whole seconds, so converting this many back cannot overflow. If Duration
  // counts nanoseconds in 64 bits, it is 9223372036.
  constexpr auto most = std::chrono::duration_cast<Seconds>(platform::Duration::max()).count();
  // Compared as unsigned, before the cast to a signed count below: a huge value would otherwise
  // turn negative or overflow in the conversion. With nanoseconds, 9223372036 still converts
  // exactly and 9223372037 gives the maximum.
  if (secs > static_cast<std::uint64_t>(most)) return platform::Duration::max();
  return std::chrono::duration_cast<platform::Duration>(Seconds(static_cast<std::int64_t>(secs)));
}

std::optional<config::RpcKey> local_rpc_key(const fs::path& configdir, const config::CorvaneConfig& settings) {
  // A configured key wins outright; the identity file is then not even opened.
  if (settings.rpc_key) return *settings.rpc_key;
  auto loaded = identity::Identity::from_file(local_identity_file(configdir).string());
  // An identity that fails to load for whatever reason is treated like an absent one: the caller
  // sees only that there is no key.
  if (!loaded) return std::nullopt;
  // The private key copy wipes itself when it goes out of scope; so does the derived key.
  const std::optional<crypto::SecretArray<64>> secret = loaded->get_private_key();
  if (!secret) return std::nullopt;
  const crypto::SecretArray<32> derived = rpc::derive_rpc_key(secret->span());
  return config::RpcKey(derived.span());
}

// The endpoint and request are taken by value and so live in the coroutine frame, but `key` is a
// view and `clock` a reference: both must stay alive until the awaited result arrives.
asio::awaitable<std::expected<rpc::RpcResponse, rpc::RpcError>> local_rpc_request(SharedInstanceRpcEndpoint endpoint,
                                                                                   ByteSpan key,
                                                                                   rpc::RpcRequest request,
                                                                                   platform::Duration step,
                                                                                   const platform::Clock& clock) {
  if (const auto* tcp = std::get_if<SharedInstanceRpcEndpoint::Tcp>(&endpoint.value)) {
    co_return co_await rpc::connect_and_request(tcp->port, key, std::move(request), step, clock);
  }
  // With TCP ruled out, the endpoint must hold the Unix form; std::get throws on anything else.
  // The reference points into this frame's own endpoint, so it stays valid during the wait.
  const std::string& name = std::get<SharedInstanceRpcEndpoint::Unix>(endpoint.value).name;
  co_return co_await rpc::connect_unix_and_request(Bytes(name.begin(), name.end()), key, std::move(request), step,
                                                   clock);
}

// The tests run from specific to general and their order matters: both special timeouts and
// refused connections must be caught before the broader cases below them. What matches none ends
// in the plain message at the bottom.
std::string local_rpc_failure_message(const SharedInstanceRpcEndpoint& endpoint, const fs::path& configdir,
                                      const rpc::RpcError& error) {
  const std::string where = endpoint.display();
  const std::string config_path = local_config_file(configdir).string();
  if (error.is<rpc::RpcError::AuthenticationFailed>()) {
    return fmt::format(
        "local RPC authentication failed for cvnd-compatible daemon at {}.\n"
        "This usually means a config mismatch (different --config, rpc_key, or transport_identity) or another app "
        "is owning the control port.\n"
        "System Corvane defaults are 37428/37429; Halcyone app-private configs use 37430/37431.\n"
        "Config checked: {}.\n"
        "If rpc_key is unset, the fallback key is derived from {}.",
        where, config_path, local_identity_file(configdir).string());
  }
  if (const platform::IoError* io = error.io_error()) {
    // Comes first among the I/O cases, since with no listener advice about keys or a busy daemon
    // would mislead.
    if (nothing_listening(*io)) {
      return fmt::format(
          "could not connect to local cvnd-compatible daemon at {}: {}.\n"
          "Start cvnd with the same --config directory, or check shared_instance_type and instance_control_port in "
          "{}. System Corvane defaults are 37428/37429; Halcyone app-private configs use 37430/37431.",
          where, io->message(), config_path);
    }
    // Before the daemon's challenge no key has been used: a daemon that sends none, or hangs up
    // first, is busy or short of descriptors, and a key would be the wrong thing to suspect.
    if (io->kind() == platform::IoError::Kind::TimedOut && io->message() == "challenge read timeout") {
      return fmt::format(
          "timed out while talking to local cvnd-compatible daemon at {}: {}.\n"
          "The connection was made but no challenge came: the daemon may be serving as many control connections "
          "as it takes, or be out of file descriptors (see its log).",
          where, io->message());
    }
    if (io->kind() == platform::IoError::Kind::UnexpectedEof || io->raw_os_error() == ECONNRESET) {
      return fmt::format(
          "could not query local cvnd-compatible daemon at {} using {}: {}\n"
          "It closed the connection before the handshake was done: it may be serving as many control connections "
          "as it takes, or be out of file descriptors (see its log).",
          where, config_path, error.message());
    }
    // Reached only by timeouts other than the one for the challenge, so here a different auth key
    // is a plausible cause.
    if (io->kind() == platform::IoError::Kind::TimedOut) {
      return fmt::format(
          "timed out while talking to local cvnd-compatible daemon at {}: {}.\n"
          "If a process is listening there, it may not be cvnd-compatible or may be using a different local RPC "
          "auth key. Config checked: {}.",
          where, io->message(), config_path);
    }
  }
  return fmt::format("could not query local cvnd-compatible daemon at {} using {}: {}", where, config_path,
                     error.message());
}

std::string local_peer_text(std::string_view text) {
  if (text.size() <= kLocalPeerTextLimit) return display_text(text);
  // The text is longer than the limit, so text[cut] exists. Three steps suffice because a UTF-8
  // character has at most three continuation bytes. A three-byte character starting at 1022 has
  // its last byte at 1024, so cut goes 1024, 1023, 1022 and the character is dropped whole.
  std::size_t cut = kLocalPeerTextLimit;
  // Back off over continuation bytes so a character is kept whole or dropped whole.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i) --cut;
  // Cut first, escape second: the limit counts received bytes, and an escape sequence is never
  // split. The printed text can be longer than the limit.
  return display_text(text.substr(0, cut)) + "\u2026";
}

// Arguments, console and clock are held by reference across the awaits, so the caller must keep
// them alive until the coroutine finishes.
asio::awaitable<std::uint8_t> run_local_once(const Args& args, Console& console, const platform::Clock& clock) {
  std::optional<fs::path> explicit_dir;
  if (args.config) explicit_dir = fs::path(*args.config);
  const fs::path configdir = config::resolve_config_dir(explicit_dir);
  const fs::path config_path = local_config_file(configdir);

  auto config = config::Config::from_file(config_path.string());
  if (!config) {
    console.err << fmt::format("cvnstatus: could not read config at {}: {}\n", config_path.string(),
                               config.error().message());
    co_return 1;
  }
  auto settings = config::CorvaneConfig::try_from_config(*config);
  if (!settings) {
    console.err << fmt::format("cvnstatus: invalid configuration in {}: {}\n", config_path.string(),
                               settings.error().message());
    co_return 1;
  }

  // Placed before the key lookup, so the listing works with no key and no running daemon. It takes
  // precedence over the interface report, and its result becomes the exit status.
  if (args.discovered || args.discovered_details) {
    co_return static_cast<std::uint8_t>(print_discovered_interfaces(configdir, *settings, args, console, clock));
  }

  // Kept as a named local because both exchanges get only a span into it.
  const std::optional<config::RpcKey> key = local_rpc_key(configdir, *settings);
  if (!key) {
    console.err << fmt::format(
        "cvnstatus: no rpc_key configured and no transport identity at {} \u2014 nothing to query.\n",
        config_path.string());
    co_return 1;
  }
  const SharedInstanceRpcEndpoint endpoint = settings->shared_rpc_endpoint();
  // This bounds single steps, not the run: a slow but responsive daemon can take longer than the
  // given timeout in total, and link_stats adds another exchange.
  const platform::Duration step = seconds_to_wait(args.timeout.value_or(kLocalTimeoutSecs));

  // Named, not converted inside the co_await: gcc 12 would destroy that temporary twice.
  rpc::RpcRequest stats_request = rpc::RpcRequest::GetInterfaceStats{};
  auto answer = co_await local_rpc_request(endpoint, key->span(), std::move(stats_request), step, clock);
  if (!answer) {
    console.err << "cvnstatus: " << local_rpc_failure_message(endpoint, configdir, answer.error()) << "\n";
    co_return 1;
  }
  // The exchange itself succeeded, but the daemon answered with an error. Its text comes from the
  // peer, so it passes through local_peer_text before reaching the terminal.
  if (const auto* refused = answer->get_if<rpc::RpcResponse::Error>()) {
    console.err << "cvnstatus: " << local_peer_text(refused->text) << "\n";
    co_return 1;
  }
  const auto* stats = answer->get_if<rpc::RpcResponse::InterfaceStats>();
  // A reply of some other kind is reported, not ignored; it too may carry peer text, hence the
  // same limit and escaping.
  if (stats == nullptr) {
    console.err << "cvnstatus: unexpected response: " << local_peer_text(rpc::to_string(*answer)) << "\n";
    co_return 1;
  }

  // A separate flag keeps a count of 0, which is printed, distinct from no count, which is not.
  bool has_link_count = false;
  std::int64_t link_count = 0;
  if (args.link_stats) {
    // The link count is extra: any failure just leaves its line out.
    rpc::RpcRequest links_request = rpc::RpcRequest::GetLinkCount{};
    auto links = co_await local_rpc_request(endpoint, key->span(), std::move(links_request), step, clock);
    if (links) {
      if (const auto* count = links->get_if<rpc::RpcResponse::IntResult>()) {
        has_link_count = true;
        link_count = count->value;
      }
    }
  }

  if (args.json) {
    print_local_json(stats->rows, has_link_count, link_count, args, console.out);
  } else {
    print_local_human(stats->rows, has_link_count, link_count, args, console.out, clock);
  }
  console.out << std::flush;
  co_return 0;
}

}  // namespace cvn::tools::cvnstatus
