#include "cvn/transport/actor/path_request_admission.hpp"

#include "cvn/transport/actor/actor.hpp"

namespace cvn::transport {

// Path requests are not built or sent yet; every admission is refused.
void TransportActor::send_path_request(const wire::DestHash& /*destination*/, std::uint64_t /*interface_id*/,
                                       std::optional<Bytes> /*tag*/, bool /*paced*/) {}

PathRequestOutcome TransportActor::try_admit_path_request(const wire::DestHash& /*destination*/,
                                                          std::uint64_t /*interface_id*/, SharedBytes /*packet*/,
                                                          bool /*paced*/, double /*now*/) {
  return PathRequestOutcome::Failed;
}

void TransportActor::forward_path_request(const wire::DestHash& destination,
                                          std::optional<std::uint64_t> excluded_interface, std::optional<Bytes> tag,
                                          bool paced) {
  for (const auto& [id, entry] : interfaces) {
    if (!entry.outbound || (excluded_interface && *excluded_interface == id)) continue;
    send_path_request(destination, id, tag, paced);
  }
}

void TransportActor::on_automatic_path_request(const wire::DestHash& /*destination*/) {}

bool TransportActor::queue_discovery_path_request(const wire::DestHash& /*destination*/,
                                                  std::optional<std::uint64_t> /*source_interface*/, double /*now*/) {
  return false;
}

void TransportActor::process_pending_discovery_path_requests() {}

void TransportActor::process_pending_path_request_admissions() {}

void TransportActor::retire_path_request_admissions(std::uint64_t /*interface_id*/) {}

void TransportActor::retire_orphaned_discovery_admissions() {}

void TransportActor::retire_recursive_path_request_admissions() {}

}  // namespace cvn::transport
