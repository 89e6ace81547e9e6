// The map of identities that peers proved on a destination's links, shared by its link manager with
// whoever vets requests (the remote management responder). A header of its own, so a holder of the
// map does not parse the link manager.
#pragma once

#include "cvn/wire/types.hpp"

#include <mutex>
#include <unordered_map>

namespace cvn::linkengine {

// Link id -> identity hash of every identified link; shared with the application.
struct IdentifiedLinks {
  std::mutex mutex;
  std::unordered_map<wire::LinkId, wire::IdentityHash> links;
};

}  // namespace cvn::linkengine
