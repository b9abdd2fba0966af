// The update package's ZIP reader over zlib: central directory first (ZIP64 honoured),
// every name checked before anything is written, members inflated file to file through a
// fixed buffer, CRC-32 checked.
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

// True when a member name would land outside the extraction folder: absolute, a drive
// letter, or a ".." component (split at "/" and "\\").
bool IsUnsafeMemberName(const std::string& name);

// Receives a member's bytes piece by piece; false (with a reason) stops the read.
using MemberSink = std::function<bool(const unsigned char* data, std::size_t size, std::string& err)>;

// Streams one member: its content (inflated, size and CRC-32 checked) or, raw, the bytes
// as stored in the archive.
bool ReadZipMember(const std::string& zipFile, const ZipEntry& entry, bool raw, const MemberSink& sink,
                   std::string& err);

// Unpacks every member below DestDir (which exists).
bool UnzipToDir(const std::string& ZipFile, const std::string& DestDir, std::string& Err);

} // namespace velmora::package
