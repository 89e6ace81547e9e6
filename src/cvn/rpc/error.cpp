// Display texts of the control RPC error.
#include "cvn/rpc/error.hpp"

namespace cvn::rpc {

RpcError::RpcError(Variant v) : v_(std::move(v)) {}
RpcError::RpcError(const RpcError&) = default;
RpcError& RpcError::operator=(const RpcError&) = default;
// The noexcept conditions must agree with the declarations in the header, so change both places
// together.
RpcError::RpcError(RpcError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
RpcError& RpcError::operator=(RpcError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
RpcError::~RpcError() = default;

// The pointer refers into this error's own variant: it is valid only while the error lives and is
// not assigned to or moved from.
const platform::IoError* RpcError::io_error() const {
  if (const auto* io = std::get_if<Io>(&v_)) return &io->error;
  return nullptr;
}

// Visiting needs an overload for each alternative, so a new one added to the variant without a
// text here does not compile.
std::string RpcError::message() const {
  struct Text {
    std::string operator()(const Serialization& e) const { return "serialization error: " + e.text; }
    std::string operator()(const Deserialization& e) const { return "deserialization error: " + e.text; }
    std::string operator()(const AuthenticationFailed&) const { return "authentication failed"; }
    std::string operator()(const Connection& e) const { return "connection error: " + e.text; }
    std::string operator()(const Io& e) const { return "I/O error: " + e.error.message(); }
  };
  return std::visit(Text{}, v_);
}

}  // namespace cvn::rpc
