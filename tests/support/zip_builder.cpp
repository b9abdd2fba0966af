// The ZIP writer of the tests.
#include "tests/support/zip_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace velmora::testsupport {
namespace {

void Put16(std::string& s, std::uint32_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, std::uint32_t v)
{
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
void Put64(std::string& s, std::uint64_t v)
{
    Put32(s, static_cast<std::uint32_t>(v));
    Put32(s, static_cast<std::uint32_t>(v >> 32));
}

std::string RawDeflate(const std::string& data)
{
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// CRC-32 of n zero bytes, from that of one by doubling (crc32_combine's length is a long,
// 32 bits on Windows: lengths stay below 2^31 on the way).
uLong ZerosCrc(uLong crc, std::uint64_t n)
{
    const unsigned char zero = 0;
    while (n > 0) {
        const std::uint64_t part = std::min<std::uint64_t>(n, 1u << 30);
        uLong piece = crc32(0, &zero, 1), partCrc = crc32(0, nullptr, 0);
        long pieceLen = 1;
        for (std::uint64_t left = part; left > 0; left >>= 1) {
            if (left & 1)
                partCrc = crc32_combine(partCrc, piece, pieceLen);
            if (left > 1)
                piece = crc32_combine(piece, piece, pieceLen), pieceLen *= 2;
        }
        crc = crc32_combine(crc, partCrc, static_cast<long>(part));
        n -= part;
    }
    return crc;
}

// Where the archive goes: bytes, and runs of zero bytes (which a file skips over).
struct Emitter {
    std::function<void(const std::string&)> bytes;
    std::function<void(std::uint64_t)> zeros;
    std::uint64_t size = 0;
    void Put(const std::string& s) { bytes(s), size += s.size(); }
    void Skip(std::uint64_t n) { zeros(n), size += n; }
};

void EmitZip(const std::vector<ZipMember>& members, const ZipOptions& options, Emitter& out)
{
    std::string central;
    for (const ZipMember& m : members) {
        const std::string payload = m.method == 8 ? RawDeflate(m.data) : m.data;
        std::uint32_t crc = MemberCrc(m);
        if (m.badCrc)
            crc ^= 0xDEADBEEF;
        const std::uint64_t offset = out.size;
        const std::uint64_t size =
            m.declaredSize >= 0 ? static_cast<std::uint64_t>(m.declaredSize) : m.data.size() + m.zeros;
        const std::uint64_t csize = payload.size() + m.zeros;
        std::string extra;
        if (options.zip64) {
            Put16(extra, 0x0001);
            Put16(extra, 24);
            Put64(extra, size);
            Put64(extra, csize);
            Put64(extra, offset);
        }
        const std::uint32_t size32 = options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
        const std::uint32_t csize32 = options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(csize);
        const std::uint32_t offset32 = options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset);

        std::string local;
        Put32(local, 0x04034b50);
        Put16(local, options.zip64 ? 45 : 20);
        Put16(local, m.flags);
        Put16(local, m.method);
        Put32(local, 0); // time, date
        Put32(local, crc);
        Put32(local, csize32);
        Put32(local, size32);
        Put16(local, static_cast<std::uint32_t>(m.name.size()));
        Put16(local, static_cast<std::uint32_t>(extra.size()));
        out.Put(local + m.name + extra + payload);
        out.Skip(m.zeros);

        Put32(central, 0x02014b50);
        Put16(central, (m.unixMode ? 3u << 8 : 0u) | 45u);
        Put16(central, options.zip64 ? 45 : 20);
        Put16(central, m.flags);
        Put16(central, m.method);
        Put32(central, 0);
        Put32(central, crc);
        Put32(central, csize32);
        Put32(central, size32);
        Put16(central, static_cast<std::uint32_t>(m.name.size()));
        Put16(central, static_cast<std::uint32_t>(extra.size()));
        Put16(central, 0); // comment
        Put16(central, 0); // disk
        Put16(central, 0); // internal attributes
        Put32(central, m.unixMode << 16);
        Put32(central, offset32);
        central += m.name + extra;
    }
    const std::uint64_t cdOffset = out.size;
    std::string zip = central;
    if (options.zip64) {
        const std::uint64_t z64 = cdOffset + zip.size();
        Put32(zip, 0x06064b50);
        Put64(zip, 44);
        Put16(zip, 45);
        Put16(zip, 45);
        Put32(zip, 0);
        Put32(zip, 0);
        Put64(zip, members.size());
        Put64(zip, members.size());
        Put64(zip, central.size());
        Put64(zip, cdOffset);
        Put32(zip, 0x07064b50);
        Put32(zip, 0);
        Put64(zip, z64);
        Put32(zip, 1);
    }
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    Put16(zip, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    Put32(zip, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    Put32(zip, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cdOffset));
    Put16(zip, 0);
    out.Put(zip);
}

} // namespace

std::uint32_t MemberCrc(const ZipMember& m)
{
    const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(m.data.data()), m.data.size());
    return static_cast<std::uint32_t>(ZerosCrc(crc, m.zeros));
}

std::string BuildZip(const std::vector<ZipMember>& members, const ZipOptions& options)
{
    std::string zip;
    Emitter out{[&](const std::string& s) { zip += s; },
                [&](std::uint64_t n) { zip.append(static_cast<std::size_t>(n), '\0'); }};
    EmitZip(members, options, out);
    return zip;
}

bool WriteZipFile(const std::filesystem::path& path, const std::vector<ZipMember>& members, const ZipOptions& options)
{
#ifdef _WIN32
    std::unique_ptr<FILE, int (*)(FILE*)> f(::_wfopen(path.c_str(), L"wb"), std::fclose);
#else
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
#endif
    if (!f)
        return false;
    bool ok = true;
    std::uint64_t at = 0;
    Emitter out{[&](const std::string& s) {
                    ok = ok && std::fwrite(s.data(), 1, s.size(), f.get()) == s.size();
                    at += s.size();
                },
                [&](std::uint64_t n) {
                    // Seeking past the end leaves a hole that the next write closes.
                    at += n;
#ifdef _WIN32
                    ok = ok && ::_fseeki64(f.get(), static_cast<__int64>(at), SEEK_SET) == 0;
#else
                    ok = ok && ::fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) == 0;
#endif
                }};
    EmitZip(members, options, out);
    return ok && std::fclose(f.release()) == 0;
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string PatternBytes(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7919) >> 3);
    return s;
}

std::vector<ZipMember> SamplePackageMembers()
{
    return {
        {"rotulana", "\x7f" "ELF novo", 8, 0, false, 0100755},
        {"app/data/x.txt", "texto\r\n", 0},
        {"app/data/big.bin", PatternBytes(700 * 1024), 8},
        {"vazia/", "", 0},
        {"a..b.txt", "nome estranho mas seguro", 8},
    };
}

} // namespace velmora::testsupport
