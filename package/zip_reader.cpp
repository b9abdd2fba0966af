// Reading the central directory and streaming members.
#include "package/zip_reader.h"

#include "platform/file_offset.h"
#include "platform/utf8_path.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace velmora::package {
namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kBufferSize = 256 * 1024;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t U32(const unsigned char* p) { return U16(p) | static_cast<std::uint32_t>(U16(p + 2)) << 16; }
std::uint64_t U64(const unsigned char* p) { return U32(p) | static_cast<std::uint64_t>(U32(p + 4)) << 32; }

using platform::FileError;
using FilePtr = platform::UniqueFile;

bool ReadAt(FILE* f, std::uint64_t offset, void* buffer, std::size_t size)
{
    return platform::SeekFromStart(f, offset) && std::fread(buffer, 1, size, f) == size;
}

std::uint64_t FileSize(FILE* f)
{
    const std::int64_t size = platform::StreamLength(f);
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

// Values of the ZIP64 extra field stand in for the fields that hold all ones.
bool ApplyZip64Extra(const unsigned char* extra, std::size_t len, ZipEntry& e, bool needSize, bool needCsize,
                     bool needOffset)
{
    std::size_t pos = 0;
    while (pos + 4 <= len) {
        const std::uint16_t id = U16(extra + pos), size = U16(extra + pos + 2);
        const unsigned char* data = extra + pos + 4;
        if (pos + 4 + size > len)
            return false;
        if (id == 0x0001) {
            std::size_t need = 8 * (needSize + needCsize + needOffset), at = 0;
            if (size < need)
                return false;
            if (needSize)
                e.size = U64(data + at), at += 8;
            if (needCsize)
                e.compressedSize = U64(data + at), at += 8;
            if (needOffset)
                e.localHeaderOffset = U64(data + at);
            return true;
        }
        pos += 4 + size;
    }
    return !(needSize || needCsize || needOffset);
}

struct Directory {
    std::uint64_t entries = 0, size = 0, offset = 0;
};

// Finds the end of the central directory (ZIP64 records included).
bool LocateDirectory(FILE* f, const std::string& zipFile, std::uint64_t fileSize, Directory& dir, std::string& err)
{
    const std::string corrupt = "Corrupt ZIP file " + zipFile + ".";
    const std::uint64_t tail = std::min<std::uint64_t>(fileSize, 22 + 65535);
    std::vector<unsigned char> buf(static_cast<std::size_t>(tail));
    if (tail < 22 || !ReadAt(f, fileSize - tail, buf.data(), buf.size())) {
        err = corrupt;
        return false;
    }
    std::int64_t at = -1;
    for (std::int64_t i = static_cast<std::int64_t>(tail) - 22; i >= 0; --i) {
        const unsigned char* p = buf.data() + i;
        if (U32(p) == kEocdSig && static_cast<std::uint64_t>(i) + 22 + U16(p + 20) <= tail) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        err = corrupt;
        return false;
    }
    const unsigned char* e = buf.data() + at;
    const std::uint64_t eocdPos = fileSize - tail + static_cast<std::uint64_t>(at);
    std::uint32_t disk = U16(e + 4), cdDisk = U16(e + 6);
    std::uint64_t onDisk = U16(e + 8), total = U16(e + 10);
    dir = {total, U32(e + 12), U32(e + 16)};
    const bool zip64 = total == 0xFFFF || onDisk == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF;
    unsigned char loc[20];
    if (eocdPos >= 20 && ReadAt(f, eocdPos - 20, loc, 20) && U32(loc) == kZip64LocatorSig) {
        unsigned char z[56];
        const std::uint64_t zPos = U64(loc + 8);
        if (U32(loc + 16) != 1 && U32(loc + 16) != 0) {
            err = "A central directory split over multiple disks is unsupported.";
            return false;
        }
        if (!ReadAt(f, zPos, z, sizeof z) || U32(z) != kZip64EocdSig) {
            err = corrupt;
            return false;
        }
        disk = U32(z + 16), cdDisk = U32(z + 20);
        onDisk = U64(z + 24), total = U64(z + 32);
        dir = {total, U64(z + 40), U64(z + 48)};
    } else if (zip64) {
        err = corrupt;
        return false;
    }
    if (disk != 0 || cdDisk != 0 || onDisk != total) {
        err = "A central directory split over multiple disks is unsupported.";
        return false;
    }
    if (dir.offset > fileSize || dir.size > fileSize - dir.offset) {
        err = corrupt;
        return false;
    }
    return true;
}

bool ParseDirectory(const std::vector<unsigned char>& cd, std::uint64_t count, const std::string& zipFile,
                    std::vector<ZipEntry>& entries, std::string& err)
{
    const std::string corrupt = "Corrupt ZIP file " + zipFile + ".";
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos + 46 > cd.size() || U32(cd.data() + pos) != kCentralSig) {
            err = corrupt;
            return false;
        }
        const unsigned char* h = cd.data() + pos;
        ZipEntry e;
        e.versionMadeBy = U16(h + 4);
        e.flags = U16(h + 8);
        e.method = U16(h + 10);
        e.dosTime = U32(h + 12);
        e.crc = U32(h + 16);
        e.compressedSize = U32(h + 20);
        e.size = U32(h + 24);
        const std::size_t nameLen = U16(h + 28), extraLen = U16(h + 30), commentLen = U16(h + 32);
        e.externalAttributes = U32(h + 38);
        e.localHeaderOffset = U32(h + 42);
        if (pos + 46 + nameLen + extraLen + commentLen > cd.size()) {
            err = corrupt;
            return false;
        }
        e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
        if (!ApplyZip64Extra(h + 46 + nameLen, extraLen, e, e.size == 0xFFFFFFFF, e.compressedSize == 0xFFFFFFFF,
                             e.localHeaderOffset == 0xFFFFFFFF)) {
            err = corrupt;
            return false;
        }
        entries.push_back(std::move(e));
        pos += 46 + nameLen + extraLen + commentLen;
    }
    return true;
}

// Copies or inflates one member into sink through fixed buffers, checking size and CRC-32.
bool ExtractData(FILE* in, const MemberSink& sink, const ZipEntry& e, std::string& err)
{
    std::vector<unsigned char> inBuf(kBufferSize), outBuf(kBufferSize);
    std::uint64_t left = e.compressedSize, produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto emit = [&](const unsigned char* data, std::size_t n) {
        // Never more than the directory announced: a small package must not fill the disk.
        if (n > e.size - produced) {
            err = "Invalid CRC checksum while unzipping " + e.name + ".";
            return false;
        }
        crc = crc32_z(crc, data, n);
        produced += n;
        return n == 0 || sink(data, n, err);
    };
    auto fill = [&](std::size_t& got) {
        got = static_cast<std::size_t>(std::min<std::uint64_t>(left, inBuf.size()));
        if (got && std::fread(inBuf.data(), 1, got, in) != got) {
            err = "Corrupt ZIP file: member " + e.name + " is cut short.";
            return false;
        }
        left -= got;
        return true;
    };
    if (e.method == 0) {
        while (left > 0) {
            std::size_t got = 0;
            if (!fill(got) || !emit(inBuf.data(), got))
                return false;
        }
    } else {
        z_stream zs{};
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
            err = "zlib: inflateInit2 failed";
            return false;
        }
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
        for (;;) {
            if (zs.avail_in == 0 && left > 0) {
                std::size_t got = 0;
                if (!fill(got))
                    return false;
                zs.next_in = inBuf.data();
                zs.avail_in = static_cast<uInt>(got);
            }
            zs.next_out = outBuf.data();
            zs.avail_out = static_cast<uInt>(outBuf.size());
            const int zrc = inflate(&zs, Z_NO_FLUSH);
            if (zrc != Z_OK && zrc != Z_STREAM_END && zrc != Z_BUF_ERROR) {
                err = std::string("zlib: ") + (zs.msg ? zs.msg : "inflate failed") + " (" + e.name + ")";
                return false;
            }
            if (!emit(outBuf.data(), outBuf.size() - zs.avail_out))
                return false;
            if (zrc == Z_STREAM_END)
                break;
            if (zrc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) {
                err = "zlib: unexpected end of deflate data (" + e.name + ")";
                return false;
            }
        }
    }
    if (produced != e.size || crc != e.crc) {
        err = "Invalid CRC checksum while unzipping " + e.name + ".";
        return false;
    }
    return true;
}

// Moves the archive's position to the member's data.
bool SeekToData(FILE* zip, std::uint64_t zipSize, const ZipEntry& e, std::string& err)
{
    unsigned char local[30];
    if (!ReadAt(zip, e.localHeaderOffset, local, sizeof local) || U32(local) != kLocalSig) {
        err = "Corrupt ZIP file: bad local header for " + e.name + ".";
        return false;
    }
    const std::uint64_t dataStart = e.localHeaderOffset + 30 + U16(local + 26) + U16(local + 28);
    if (dataStart > zipSize || e.compressedSize > zipSize - dataStart
        || !platform::SeekFromStart(zip, dataStart)) {
        err = "Corrupt ZIP file: member " + e.name + " lies outside the archive.";
        return false;
    }
    return true;
}

} // namespace

bool ZipEntry::IsSymbolicLink() const
{
    return (versionMadeBy >> 8) == 3 && ((externalAttributes >> 16) & 0170000) == 0120000;
}

bool ZipEntry::Executable() const
{
    return (versionMadeBy >> 8) == 3 && ((externalAttributes >> 16) & 0111) != 0;
}

bool ReadZipDirectory(const std::string& zipFile, std::vector<ZipEntry>& entries, std::string& err)
{
    entries.clear();
    FilePtr f(platform::OpenFile(zipFile, "rb"));
    if (!f) {
        err = FileError("open", zipFile, errno);
        return false;
    }
    const std::uint64_t size = FileSize(f.get());
    Directory dir;
    if (!LocateDirectory(f.get(), zipFile, size, dir, err))
        return false;
    // 46 bytes at least per entry: a count beyond that is a lie, not an allocation.
    if (dir.entries > dir.size / 46 + 1) {
        err = "Corrupt ZIP file " + zipFile + ".";
        return false;
    }
    std::vector<unsigned char> cd(static_cast<std::size_t>(dir.size));
    if (!cd.empty() && !ReadAt(f.get(), dir.offset, cd.data(), cd.size())) {
        err = "Corrupt ZIP file " + zipFile + ".";
        return false;
    }
    return ParseDirectory(cd, dir.entries, zipFile, entries, err);
}

bool ReadZipMember(const std::string& zipFile, const ZipEntry& entry, bool raw, const MemberSink& sink,
                   std::string& err)
{
    FilePtr zip(platform::OpenFile(zipFile, "rb"));
    if (!zip) {
        err = FileError("open", zipFile, errno);
        return false;
    }
    if (!SeekToData(zip.get(), FileSize(zip.get()), entry, err))
        return false;
    if (!raw) {
        if (entry.method != 0 && entry.method != 8) {
            err = "Unsupported compression format " + std::to_string(entry.method);
            return false;
        }
        return ExtractData(zip.get(), sink, entry, err);
    }
    std::vector<unsigned char> buf(kBufferSize);
    for (std::uint64_t left = entry.compressedSize; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (std::fread(buf.data(), 1, n, zip.get()) != n) {
            err = "Corrupt ZIP file: member " + entry.name + " is cut short.";
            return false;
        }
        if (!sink(buf.data(), n, err))
            return false;
        left -= n;
    }
    return true;
}

} // namespace velmora::package
