/*
 * Turns whichever persistence error is held into one line of text, by visiting the variant and
 * putting a fixed prefix before the detail of that alternative.
 */
#include "cvn/transport/persistence/error.hpp"

namespace cvn::transport::persistence {

std::string joined(std::string_view head, std::string_view tail) {
  std::string out;
  out.reserve(head.size() + tail.size());
  out.append(head).append(tail);
  return out;
}

std::string PersistenceError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io>) {
          return joined("I/O error: ", e.error.message());
        } else if constexpr (std::is_same_v<E, Serialization>) {
          return joined("serialization error: ", e.text);
        } else if constexpr (std::is_same_v<E, Deserialization>) {
          return joined("deserialization error: ", e.text);
        } else {
          // VersionMismatch is what is left for this branch. A new alternative in Variant would
          // land here too, and would not compile unless it also had expected and found.
          std::string out("version mismatch: expected ");
          out.append(std::to_string(e.expected)).append(", found ").append(std::to_string(e.found));
          return out;
        }
      },
      v_);
}

}  // namespace cvn::transport::persistence
