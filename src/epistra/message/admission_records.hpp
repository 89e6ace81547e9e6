// The durable records of one downloaded message's admission: its scope, the record of the
// admission and the disposition it concluded, with their map and array forms. Owned by
// epistra_message, below both the router and the relay's admission store, which keep them on disk.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "epistra/message/record_codec.hpp"

namespace epistra::message::admission {

using record_codec::Form;
using record_codec::RecordError;
using record_codec::RecordReader;

// Names one downloaded message: who downloaded it, from which node, and which message.
struct AdmissionScope {
  std::array<std::uint8_t, 16> identity{};  // all zero when the downloader has no identity
  std::array<std::uint8_t, 16> node{};      // all zero when no node is known
  std::array<std::uint8_t, 32> transient_id{};

  void write(cvn::platform::msgpack::Writer& w, Form form) const;
  cvn::Bytes encode(Form form) const;
  // One scope at `depth` inside a record being read.
  static record_codec::Result<AdmissionScope> read(RecordReader& r, std::size_t depth);
  // A whole input holding exactly one scope.
  static std::expected<AdmissionScope, RecordError> decode(cvn::ByteSpan bytes, std::size_t max_depth);

  friend bool operator==(const AdmissionScope&, const AdmissionScope&) = default;
  friend auto operator<=>(const AdmissionScope&, const AdmissionScope&) = default;
};

// Hashes all 64 bytes of a scope.
struct AdmissionScopeHash {
  std::size_t operator()(const AdmissionScope& s) const noexcept;
};

// What the durable admission of a scope concluded. The tags are ordered: from PolicyDiscard on,
// no message is visible.
enum class DurableDisposition : std::uint8_t { Committed = 0, Duplicate = 1, PolicyDiscard = 2, UserDeleted = 3 };

std::string_view to_string(DurableDisposition d);
record_codec::Result<DurableDisposition> read_disposition(RecordReader& r, std::size_t depth);

// The durable record of one admission.
struct AdmissionRecord {
  AdmissionScope scope;
  std::array<std::uint8_t, 32> message_id{};
  std::array<std::uint8_t, 32> received_wire_hash{};  // SHA-256 of the wire image as received
  std::optional<std::array<std::uint8_t, 32>> stored_message_wire_hash;  // of the archived image, if any
  DurableDisposition disposition = DurableDisposition::Committed;
  std::uint64_t committed_at = 0;  // whole seconds since the Unix epoch

  void write(cvn::platform::msgpack::Writer& w, Form form) const;
  cvn::Bytes encode(Form form) const;
  static record_codec::Result<AdmissionRecord> read(RecordReader& r, std::size_t depth);
  static std::expected<AdmissionRecord, RecordError> decode(cvn::ByteSpan bytes, std::size_t max_depth);

  friend bool operator==(const AdmissionRecord&, const AdmissionRecord&) = default;
};

}  // namespace epistra::message::admission

template <>
struct std::hash<epistra::message::admission::AdmissionScope> : epistra::message::admission::AdmissionScopeHash {};
