// Why a Ferrox modem's port could not be opened: the interface error (its text "<context>:
// <cause>") and the failure class the driver reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cvn/interface/traits.hpp"

namespace cvn::interface::ferrox {

class FerroxPortOpenError {
 public:
  // Classes of a serial open failure; every TCP failure is Other.
  static constexpr std::uint8_t kPathNotFound = 0;
  static constexpr std::uint8_t kPermissionDenied = 1;
  static constexpr std::uint8_t kNoDevice = 2;
  static constexpr std::uint8_t kOther = 3;

  FerroxPortOpenError(std::uint8_t failure_class, std::string_view context, std::string_view cause)
      : error_(InterfaceError::SendFailed{std::string(context) + ": " + std::string(cause)}),
        failure_class_(failure_class) {}

  const InterfaceError& interface_error() const { return error_; }
  std::uint8_t failure_class() const { return failure_class_; }
  // As the interface error's: "send failed: <context>: <cause>".
  std::string message() const { return error_.message(); }

 private:
  InterfaceError error_;
  std::uint8_t failure_class_;
};

}  // namespace cvn::interface::ferrox
