// Builds ZIP archives in memory for tests and benchmarks, hostile ones included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testsupport {

struct ZipMember {
    std::string name;
    std::string data;
    std::uint16_t method = 8;     // 0 stored, 8 deflated; others are written stored but labelled
    std::uint16_t flags = 0;
    bool badCrc = false;
    std::uint32_t unixMode = 0;   // e.g. 0100755; 0: made by DOS
    std::int64_t declaredSize = -1; // the size the directory announces; -1: the true one
    // Stored members only: this many zero bytes follow data, never held in memory. Lets an
    // archive pass 2 or 4 GiB cheaply: WriteZipFile leaves them as a hole in a sparse file.
    std::uint64_t zeros = 0;
};

struct ZipOptions {
    bool zip64 = false; // ZIP64 end records and extra fields for every member
};

std::string BuildZip(const std::vector<ZipMember>& members, const ZipOptions& options = {});
// The same archive written to path; members' zeros are skipped over, not written.
bool WriteZipFile(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                  const ZipOptions& options = {});

// CRC-32 of a member's content (data, then its zeros).
std::uint32_t MemberCrc(const ZipMember& member);

// size bytes of a fixed pattern that deflate into less but not into nothing.
std::string PatternBytes(std::size_t size);

// The members of a package with each kind a reader meets: an executable (Unix mode 0755),
// a stored text with CR LF, a deflated file larger than one read buffer, an empty folder,
// and a name with ".." inside a component (safe).
std::vector<ZipMember> SamplePackageMembers();

bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

} // namespace velmora::testsupport
