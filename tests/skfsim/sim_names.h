// The device, application and PINs every simulated-key test makes.
#pragma once

namespace skfsim::test {

inline constexpr const char* kDev = "SIM-A";
inline constexpr const char* kApp = "ZEMO-Application";
inline constexpr const char* kAdminPin = "12345678";
inline constexpr const char* kUserPin = "907153";

}  // namespace skfsim::test
