// Builds ZIP archives in memory for tests and benchmarks, hostile ones included.
#pragma once

#include <cstdint>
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
};

struct ZipOptions {
    bool zip64 = false; // ZIP64 end records and extra fields for every member
};

std::string BuildZip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

} // namespace velmora::testsupport
