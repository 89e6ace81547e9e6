// The runtime's name for the radio-modem driver reference that the interface library hands out
// with a spawned modem; the registry, teardown and the drain hold it.
#pragma once

#include "cvn/interface/ferrox_driver.hpp"

namespace cvn::node {

using interface::FerroxDriverHandle;

}  // namespace cvn::node
