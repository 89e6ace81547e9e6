/*
 * Decides which periodic jobs are due by comparing one clock reading per tick with the instant
 * each job last came due; both instants start at construction.
 */
#include "cvn/node/job_scheduler.hpp"

namespace cvn::node {

JobScheduler::JobScheduler(const platform::Clock& clock)
    : clock_(&clock), last_clean_(clock.now()), last_persist_(last_clean_) {}

std::vector<Job> JobScheduler::tick() {
  const auto now = clock_->now();
  std::vector<Job> due;
  if (platform::saturating_since(now, last_clean_) >= kCleanInterval) {
    due.push_back(Job::Clean);
    last_clean_ = now;
  }
  if (platform::saturating_since(now, last_persist_) >= kPersistInterval) {
    due.push_back(Job::Persist);
    last_persist_ = now;
  }
  return due;
}

}  // namespace cvn::node
