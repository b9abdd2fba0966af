// Unguessable names: std::random_device reads the system's source (getrandom on Linux,
// rand_s on Windows).
#include "platform/file_ops.h"

#include <random>

namespace velmora::platform {

std::string RandomToken()
{
    std::random_device source;
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        const unsigned word = source();
        for (int shift = 12; shift >= 0; shift -= 4)
            token += hex[(word >> shift) & 15];
    }
    return token;
}

} // namespace velmora::platform
