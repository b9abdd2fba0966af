// Limits on an archive that is read into memory rather than installed (the label program's
// marketplace ZIPs): the package's member-name rules, and caps on members, sizes and
// compression ratio, all checked on the central directory before any member is read.
#pragma once

#include "package/zip_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::package {

inline constexpr std::uint64_t kMaxArchiveMembers = 10000;
inline constexpr std::uint64_t kMaxMemberBytes = 64u << 20;   // one member, inflated
inline constexpr std::uint64_t kMaxArchiveBytes = 256u << 20; // all members, inflated
// Deflate reaches about 1000:1 on runs of one byte; text labels stay far below 100:1. A
// member past this ratio is a bomb unless it is small.
inline constexpr std::uint64_t kMaxCompressionRatio = 200;
inline constexpr std::uint64_t kRatioFreeBytes = 1u << 20;

// Why the directory cannot be read into memory, "" when it can: a member name the package
// rules refuse, a symbolic link, encryption, a patch set, a method other than 0 and 8, too
// many members, a member or a total too large, a ratio past the cap.
std::string ArchiveLimitRefusal(const std::vector<ZipEntry>& entries);

} // namespace velmora::package
