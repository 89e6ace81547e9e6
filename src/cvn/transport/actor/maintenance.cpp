#include "cvn/transport/actor/maintenance.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/constants.hpp"

namespace cvn::transport {

namespace log = platform::log;

void MaintenanceTimers::reset_for_resume() {
  last_table_cull = 0.0;
  last_traffic_update = 0.0;
  last_receipt_check = 0.0;
  last_announce_retransmit = 0.0;
  last_known_destinations_cleanup = 0.0;
  last_announce_cache_sweep = 0.0;
  last_blackhole_expiry = 0.0;
  last_rate_cull = 0.0;
  last_held_release = 0.0;
}

void TransportActor::on_tick() {
  const double t = now();  // read once; every step of the pass uses this value
  process_background_starts();
  drain_link_endpoints();  // a packet stuck behind a full medium is retried on every tick
  retry_pending_announces();
  report_announce_pressure(t);
  if (!cache_cleaning_enabled && grace_started_at > 0.0 && t - grace_started_at >= constants::kStartupGraceSecs) {
    cache_cleaning_enabled = true;
    log::debug("startup grace period complete, cache cleaning enabled");
  }
  cull_recursive_discovery(t);
  process_pending_discovery_path_requests();
  process_pending_path_request_admissions();
}

void TransportActor::on_resume() {
  log::debug("transport actor resume — forcing maintenance pass");
  timers.reset_for_resume();
}

void TransportActor::cleanup_known_destinations(double /*now*/) {}

}  // namespace cvn::transport
