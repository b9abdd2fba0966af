// The update package's ZIP reader over zlib: the central directory (ZIP64 honoured), then
// one member at a time streamed through a fixed buffer, inflated, size and CRC-32 checked.
// Which names and members a package may hold is package_rules.h's to say.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::package {

struct ZipEntry {
    std::string name;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dosTime = 0; // time and date, as stored
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint32_t externalAttributes = 0;

    bool IsFolder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    bool Executable() const;     // Unix mode of the archive says so
    bool IsSymbolicLink() const; // likewise
};

// Reads the central directory. False with the error text of the table when it cannot.
bool ReadZipDirectory(const std::string& zipFile, std::vector<ZipEntry>& entries, std::string& err);

// Receives a member's bytes piece by piece; false (with a reason) stops the read.
using MemberSink = std::function<bool(const unsigned char* data, std::size_t size, std::string& err)>;

// Streams one member: its content (inflated, size and CRC-32 checked) or, raw, the bytes
// as stored in the archive.
bool ReadZipMember(const std::string& zipFile, const ZipEntry& entry, bool raw, const MemberSink& sink,
                   std::string& err);

} // namespace velmora::package
