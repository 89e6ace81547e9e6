// A relay store on real files for the operation tests: the v2 directory, stamped test messages
// with their manifests, and a reopen that walks the store as the relay node does at start.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::propagation_store_v2::store_fixture {

namespace fs = std::filesystem;

// R.v2 with its FORMAT file and objects directory, in a fresh directory removed at the end. The
// SIGKILL loops keep theirs in memory (/dev/shm where there is one): a killed process leaves the
// page cache behind, so flushes add nothing to what those loops prove, only their time.
struct Store {
  fs::path root;
  std::string v2;
  std::string objects;

  explicit Store(bool in_memory = false) {
    const fs::path base = in_memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "epistra-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    v2 = (root / "relay.v2").string();
    objects = v2 + "/objects";
    fs::create_directories(objects);
    cvn::test::put_file(v2 + "/FORMAT", cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(kFormatText.data()),
                                                      kFormatText.size()));
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string path(const std::string& name) const { return objects + "/" + name; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(objects)) out.insert(e.path().filename().string());
    return out;
  }
};

// One admission of a stamped message: destination, body, 32-byte stamp.
struct Message {
  cvn::Bytes bytes;
  EntryManifest manifest;
  std::string name() const { return manifest.filename(); }
};

inline cvn::Bytes message_bytes(std::uint32_t seed, std::size_t size) {
  cvn::Bytes b(size);
  std::uint32_t x = seed * 2654435761U + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// A new admission (fresh admission id) of the message with these bytes.
inline Message admission_of(cvn::Bytes bytes, double stored_at = 1'700'000'000.25) {
  Message m{std::move(bytes), {}};
  auto& f = m.manifest;
  cvn::crypto::fill_random(f.admission_id);
  f.transient_id = cvn::crypto::sha256(cvn::ByteSpan(m.bytes).first(m.bytes.size() - 32));
  f.content_hash = cvn::crypto::sha256(m.bytes);
  std::copy_n(m.bytes.begin(), 16, f.destination.begin());
  f.size = m.bytes.size();
  f.stamp_value = 14;
  f.stored_at = stored_at;
  f.stamped = true;
  return m;
}

inline Message message(std::uint32_t seed, std::size_t size = 600) { return admission_of(message_bytes(seed, size)); }

// What a reopen finds: the committed bytes per transient id.
struct Reopened {
  std::map<Id32, cvn::Bytes> committed;
  std::map<Id32, std::string> objects;
};

// The relay node's open: finish retirements, then every index through `indexed_object`, skipping
// objects being retired, the load check and a verified read of each. Also proves that no message
// has two admissions that both pass the index check.
inline std::expected<Reopened, std::string> reopen(const Store& store) {
  if (auto r = reconcile_deletions(store.v2); !r) return std::unexpected("reconcile: " + r.error().message());
  Reopened out;
  auto names = cvn::platform::file::list_dir(store.objects);
  if (!names) return std::unexpected(names.error().message());
  std::map<Id32, int> indexed_copies;
  for (const auto& name : *names) {
    const std::string path = store.path(name);
    if (name.ends_with(".entry")) {
      const std::string object = path.substr(0, path.size() - 6);
      auto read = read_manifest(object);
      if (read && check_index(object, read->manifest, read->entry_bytes)) ++indexed_copies[read->manifest.transient_id];
    }
    if (!name.ends_with(".active")) continue;
    auto object = indexed_object(path);
    if (!object) return std::unexpected(name + ": " + object.error().message());
    if (fs::exists(*object + ".delete")) continue;
    auto read = read_manifest(*object);
    if (!read) return std::unexpected(name + ": " + read.error().message());
    if (auto r = check_committed_on_load(*object, read->manifest); !r) {
      return std::unexpected(name + ": " + r.error().message());
    }
    auto bytes = read_validated_file_bounded(*object, kMaxObjectBytes);
    if (!bytes) return std::unexpected(name + ": " + bytes.error().message());
    out.committed[read->manifest.transient_id] = std::move(*bytes);
    out.objects[read->manifest.transient_id] = *object;
  }
  for (const auto& [tid, n] : indexed_copies) {
    if (n > 1) return std::unexpected(std::to_string(n) + " committed copies of one message");
  }
  return out;
}

}  // namespace epistra::relay::propagation_store_v2::store_fixture
