// The serial number of the system volume, the installation's identity.
#pragma once

#include <cstdint>

namespace velmora::platform {

// Windows: volume C:. Linux: the 32-bit id of the root file system. False when the
// volume cannot be queried.
bool GetSystemVolumeSerial(std::uint32_t& serial);

} // namespace velmora::platform
