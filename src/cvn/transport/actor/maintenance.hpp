// The maintenance pass's own state: the wall-clock gates of its periodic jobs and the start-up
// grace period. The pass runs on every 250 ms tick; so far it collects background starts, drains
// link endpoints, retries admitted announces, reports announce pressure, ends the grace period,
// culls recursive discoveries, releases one rediscovery path request and retries path requests.
#pragma once

namespace cvn::transport {

struct MaintenanceTimers {
  double last_pressure_report = 0.0;
  double last_discovery_path_request = 0.0;
  double last_table_cull = 0.0;
  double last_traffic_update = 0.0;
  double last_receipt_check = 0.0;
  double last_announce_retransmit = 0.0;
  double last_known_destinations_cleanup = 0.0;
  double last_announce_cache_sweep = 0.0;
  double last_blackhole_expiry = 0.0;
  double last_rate_cull = 0.0;
  double last_held_release = 0.0;
  double last_routing_save = 0.0;

  // Sets to 0.0 every gate that a resume forces (the nine periodic jobs).
  void reset_for_resume();
};

}  // namespace cvn::transport
