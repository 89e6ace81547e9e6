// Ingress control of one interface: holds back bursts of announces from new or noisy neighbours.
// Owned by the interface's record in the routing actor. Only the on/off state exists so far.
#pragma once

namespace cvn::transport {

class IngressController {
 public:
  IngressController() = default;
  // For interfaces whose peers are trusted (local clients, shared-instance peers).
  static IngressController disabled() {
    IngressController c;
    c.enabled_ = false;
    return c;
  }
  bool is_enabled() const { return enabled_; }

 private:
  bool enabled_ = true;
};

}  // namespace cvn::transport
