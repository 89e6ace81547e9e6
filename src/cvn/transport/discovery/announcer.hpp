// Decides when each local discoverable interface is due for a discovery announce, builds its
// stamped application data and keeps it until the publisher reports it admitted. A plain object
// with no threads or timers; its owner gives it the time. Asio-free.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/transport/discovery/interface_config.hpp"
#include "cvn/transport/discovery/stamper.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace cvn::transport::discovery {

// True when the interface type is one a discovery announce may name.
bool is_advertisable(const DiscoveryInterfaceConfig& settings);

// Identifies one Announcer: compared by address, never by value.
struct AnnouncerToken {};

struct PreparedAnnounce {
  Bytes app_data;  // flags byte, record and stamp, possibly encrypted
  std::uint64_t interface_id = 0;
  std::uint8_t stamp_value = 0;  // as the stamper measured it
  std::shared_ptr<const AnnouncerToken> token;
  std::uint64_t generation = 0;
};

struct PrepareResult {
  std::vector<PreparedAnnounce> announces;
  std::size_t skipped = 0;  // registered interfaces that produced none
};

class Announcer {
 public:
  explicit Announcer(std::shared_ptr<const DiscoveryStamper> stamper);

  // (`register` is a keyword.) Starts the interface afresh: whatever it had pending or announced,
  // and its cached stamp, is forgotten, and announces prepared before can no longer be committed.
  void register_(std::uint64_t interface_id, const wire::IdentityHash& transport_id, DiscoveryInterfaceConfig settings);

  // The announces due at wall time `now`; a pending one is offered again unchanged. An empty
  // encryptor is no encryptor. The stamp search runs here and may take long.
  PrepareResult prepare(const Encoded::Encryptor& encryptor, double now);

  // Marks the announce as sent at `now` and returns the interface's new generation; nothing when
  // it is not this announcer's pending announce of that generation.
  std::optional<std::uint64_t> commit(const PreparedAnnounce& prepared, double now);

  const std::shared_ptr<const AnnouncerToken>& token() const { return token_; }
  std::size_t registered() const { return states_.size(); }

 private:
  struct CachedStamp {
    crypto::Sha256Digest material{};
    DiscoveryStamper::Stamp stamp{};
  };
  struct InterfaceAnnounceState {
    DiscoveryInterfaceConfig settings;
    wire::IdentityHash transport_id;
    std::optional<double> last_announce;
    std::optional<PreparedAnnounce> pending;
    std::optional<CachedStamp> cached_stamp;
    std::uint64_t generation = 0;
  };

  std::optional<PreparedAnnounce> build(std::uint64_t interface_id, InterfaceAnnounceState& state,
                                        const Encoded::Encryptor& encryptor);
  std::uint64_t next_generation();

  std::shared_ptr<const AnnouncerToken> token_;
  std::shared_ptr<const DiscoveryStamper> stamper_;
  std::map<std::uint64_t, InterfaceAnnounceState> states_;
  std::uint64_t generation_ = 0;
};

}  // namespace cvn::transport::discovery
