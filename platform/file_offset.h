// Positions in C streams, 64-bit on every platform: an update package may pass 2 GiB, and
// mingw's off_t is 32 bits (on x86_64 too) unless the build defines _FILE_OFFSET_BITS=64,
// as the top-level CMakeLists.txt does for every target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit: build with _FILE_OFFSET_BITS=64");

namespace velmora::platform {

// Moves f to offset bytes from its start; false past what an offset holds or when the
// seek fails.
inline bool SeekFromStart(std::FILE* f, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// f's length, found by a seek to its end (where f is left); -1 when it cannot be had.
inline std::int64_t StreamLength(std::FILE* f)
{
    if (::fseeko(f, 0, SEEK_END) != 0)
        return -1;
    return static_cast<std::int64_t>(::ftello(f));
}

} // namespace velmora::platform
