// Installation identity on Windows: the serial number of volume C:.
#include "platform/volume_serial.h"

#include <windows.h>

namespace velmora::platform {

bool GetSystemVolumeSerial(std::uint32_t& serial)
{
    char label[261] = {}, fsName[261] = {};
    DWORD vsn = 0, maxComponent = 0, flags = 0;
    if (!GetVolumeInformationA("C:\\", label, sizeof label, &vsn, &maxComponent, &flags, fsName,
                               sizeof fsName))
        return false;
    serial = vsn;
    return true;
}

} // namespace velmora::platform
