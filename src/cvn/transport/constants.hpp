// Fixed values of the routing core: the transport's interface modes, channel sizes and reserved ids.
// Owned by cvn_transport; every module of the routing actor reads them from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cvn::transport {

// How the routing core treats an interface. Not the interface side's own mode enumeration, whose
// values and order differ; registration converts between them.
enum class InterfaceMode : std::uint8_t {
  Full = 0,
  PointToPoint = 1,
  Gateway = 2,
  AccessPoint = 3,
  Roaming = 4,
  Boundary = 5,
  Internal = 6,
};

std::string_view to_string(InterfaceMode mode);
std::optional<InterfaceMode> interface_mode_from_u8(std::uint8_t value);

namespace constants {

inline constexpr std::size_t kMainChannelCapacity = 4096;
inline constexpr std::size_t kHashlistCapacity = 2'000'000;
inline constexpr std::size_t kAnnounceDispatchCapacity = 256;
inline constexpr std::size_t kPersistTriggerCapacity = 1;
inline constexpr std::size_t kPathRecoveryCapacity = 64;
inline constexpr std::size_t kLinkEndpointDispatchCapacity = 64;

inline constexpr std::chrono::milliseconds kTickPeriod{250};

// In-process links have no interface; their two ends carry these ids instead.
inline constexpr std::uint64_t kLocalLinkInitiatorInterface = 0xFFFF'FFFF'FFFF'FFFFull;
inline constexpr std::uint64_t kLocalLinkResponderInterface = 0xFFFF'FFFF'FFFF'FFFEull;

// Packets that every interface must carry, and the largest link MTU the signalling can express.
inline constexpr std::uint32_t kLinkMtuFloor = 500;
inline constexpr std::uint32_t kLinkMtuMax = 2'097'151;
inline constexpr std::uint32_t kIfacWireCap = 8160;
inline constexpr std::size_t kIfacMaxSize = 64;

inline constexpr double kStartupGraceSecs = 3.0;

}  // namespace constants
}  // namespace cvn::transport
