// Installation identity on Linux: the root file system's id.
#include "platform/volume_serial.h"

#include <sys/statvfs.h>

namespace velmora::platform {

bool GetSystemVolumeSerial(std::uint32_t& serial)
{
    struct statvfs st {};
    if (::statvfs("/", &st) != 0)
        return false;
    serial = static_cast<std::uint32_t>(st.f_fsid);
    return true;
}

} // namespace velmora::platform
