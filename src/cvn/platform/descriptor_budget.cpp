#include "cvn/platform/descriptor_budget.hpp"

#include <algorithm>
#include <mutex>

#include "cvn/platform/file.hpp"

namespace cvn::platform {

struct DescriptorBudget::Place::State {
  bool from_limit = false;  // sized under the limit in force at every take
  std::size_t places = 0;
  std::size_t control_share = 0;
  mutable std::mutex mu;
  std::size_t taken = 0;
};

DescriptorBudget::Place::Place(std::shared_ptr<State> state) : state_(std::move(state)) {}

DescriptorBudget::Place::Place(Place&& o) noexcept : state_(std::move(o.state_)) {}

DescriptorBudget::Place& DescriptorBudget::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Place released(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

DescriptorBudget::Place::~Place() {
  if (!state_) return;
  const std::scoped_lock lock(state_->mu);
  --state_->taken;
}

DescriptorBudget::DescriptorBudget(std::size_t places, std::size_t control_share)
    : state_(std::make_shared<Place::State>()) {
  state_->places = places;
  state_->control_share = std::min(control_share, places);
}

DescriptorBudget::DescriptorBudget() : state_(std::make_shared<Place::State>()) { state_->from_limit = true; }

DescriptorBudget& DescriptorBudget::process() {
  // Never destroyed: places may be freed by connections that end during the process's exit.
  static auto* const budget = new DescriptorBudget();
  return *budget;
}

std::size_t DescriptorBudget::places_under(std::uint64_t soft_limit) {
  const std::uint64_t reserve = std::min<std::uint64_t>(kDescriptorReserve, soft_limit / 2);
  const std::uint64_t places = soft_limit - reserve;
  constexpr std::uint64_t kMost = 1'000'000'000;  // an unlimited limit reads as a huge number
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(places, 2, kMost));
}

namespace {

// The process's places and control share under the limit in force (or as they were when it
// cannot be read).
void size_under_limit(std::size_t& places, std::size_t& control_share) {
  auto limit = file::descriptor_limit();
  if (!limit) return;
  places = DescriptorBudget::places_under(limit->soft);
  control_share = std::min(kControlShare, places / 2);
}

}  // namespace

std::optional<DescriptorBudget::Place> DescriptorBudget::take(Claim claim) {
  const std::scoped_lock lock(state_->mu);
  if (state_->from_limit) size_under_limit(state_->places, state_->control_share);
  const std::size_t open_to =
      claim == Claim::Control ? state_->places : state_->places - state_->control_share;
  if (state_->taken >= open_to) return std::nullopt;
  ++state_->taken;
  return Place(state_);
}

std::size_t DescriptorBudget::places() const {
  const std::scoped_lock lock(state_->mu);
  if (state_->from_limit) size_under_limit(state_->places, state_->control_share);
  return state_->places;
}

std::size_t DescriptorBudget::taken() const {
  const std::scoped_lock lock(state_->mu);
  return state_->taken;
}

}  // namespace cvn::platform
