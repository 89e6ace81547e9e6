#include "cvn/transport/transport.hpp"

namespace cvn::transport {

double now_f64(const platform::Clock& clock) {
  double t = clock.now_f64();
  return t > 0.0 ? t : 0.0;  // also maps NaN to 0
}

}  // namespace cvn::transport
