// A relay store in a temporary directory with messages committed by the store's own publication,
// for the serving and offer tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"

namespace epistra::propagation::relay_fixture {

struct RelayDir {
  std::filesystem::path path;
  RelayDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "epistra-serve-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~RelayDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  RelayDir(const RelayDir&) = delete;
  RelayDir& operator=(const RelayDir&) = delete;
  std::string store() const { return (path / "relay").string(); }
  std::string objects() const { return (path / "relay.v2" / "objects").string(); }
};

inline message::DestinationHash destination(std::uint8_t n) {
  message::DestinationHash h{};
  h.fill(n);
  return h;
}

struct Stored {
  message::TransientId transient_id{};
  std::string object;
  cvn::Bytes bytes;  // the whole stored object, stamp included
};

// A message of `size` bytes addressed to `to` (its first 16 bytes), its last 32 the stamp when stamped.
inline Stored publish(const RelayDir& dir, const message::DestinationHash& to, std::size_t size, double stored_at,
                      bool stamped = true, std::uint8_t stamp_value = 20) {
  namespace store = relay::propagation_store_v2;
  cvn::Bytes bytes(size);
  cvn::crypto::fill_random(bytes);
  std::copy(to.begin(), to.end(), bytes.begin());
  store::EntryManifest m;
  cvn::crypto::fill_random(m.admission_id);
  m.transient_id = cvn::crypto::sha256(cvn::ByteSpan(bytes).first(stamped ? size - 32 : size));
  m.content_hash = cvn::crypto::sha256(bytes);
  m.destination = to;
  m.size = size;
  m.stamp_value = stamp_value;
  m.stored_at = stored_at;
  m.stamped = stamped;
  if (!stamped) {
    // Only a trusted recovery stores a message without a stamp.
    m.origin = store::OpaqueIngress::TrustedRecovery;
    m.protocol = store::AdmissionProtocol::ExplicitTrustedRecovery;
  }
  auto published = store::publish_object(dir.objects() + "/" + m.filename(), m, bytes);
  if (!published) throw std::runtime_error(published.error().message());
  return {m.transient_id, published->object, std::move(bytes)};
}

inline PropagationNodeSettings relay_settings() {
  PropagationNodeSettings s;
  s.storage_limit = 1'000'000'000;
  s.message_expiry = 2'592'000;
  s.max_message_size = 1'000'000;
  s.sync_transfer_limit = 1'000'000;
  return s;
}

inline std::expected<PropagationNode, IoError> open_relay(const RelayDir& dir, const cvn::platform::Clock& clock) {
  return PropagationNode::with_storage(relay_settings(), destination(0x42), dir.store(), clock);
}

}  // namespace epistra::propagation::relay_fixture
