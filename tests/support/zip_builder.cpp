// The ZIP writer of the tests.
#include "zip_builder.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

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

} // namespace

std::string BuildZip(const std::vector<ZipMember>& members, const ZipOptions& options)
{
    std::string zip, central;
    for (const ZipMember& m : members) {
        const std::string payload = m.method == 8 ? RawDeflate(m.data) : m.data;
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                             static_cast<uInt>(m.data.size())));
        if (m.badCrc)
            crc ^= 0xDEADBEEF;
        const std::uint64_t offset = zip.size();
        const std::uint64_t size = m.declaredSize >= 0 ? static_cast<std::uint64_t>(m.declaredSize) : m.data.size();
        std::string extra;
        if (options.zip64) {
            Put16(extra, 0x0001);
            Put16(extra, 24);
            Put64(extra, size);
            Put64(extra, payload.size());
            Put64(extra, offset);
        }
        const std::uint32_t size32 = options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
        const std::uint32_t csize32 = options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(payload.size());
        const std::uint32_t offset32 = options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset);

        Put32(zip, 0x04034b50);
        Put16(zip, options.zip64 ? 45 : 20);
        Put16(zip, m.flags);
        Put16(zip, m.method);
        Put32(zip, 0); // time, date
        Put32(zip, crc);
        Put32(zip, csize32);
        Put32(zip, size32);
        Put16(zip, static_cast<std::uint32_t>(m.name.size()));
        Put16(zip, static_cast<std::uint32_t>(extra.size()));
        zip += m.name + extra + payload;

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
    const std::uint64_t cdOffset = zip.size();
    zip += central;
    if (options.zip64) {
        const std::uint64_t z64 = zip.size();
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
    return zip;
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

} // namespace velmora::testsupport
