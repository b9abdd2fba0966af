// The checks of an archive read into memory.
#include "package/archive_limits.h"

#include "package/package_rules.h"

namespace velmora::package {

std::string ArchiveLimitRefusal(const std::vector<ZipEntry>& entries)
{
    if (entries.size() > kMaxArchiveMembers)
        return "itens demais no arquivo (" + std::to_string(entries.size()) + "; no máximo "
               + std::to_string(kMaxArchiveMembers) + ")";
    std::uint64_t total = 0;
    for (const ZipEntry& e : entries) {
        if (std::string why = MemberNameRefusal(e.name); !why.empty())
            return why;
        const std::string quoted = "\"" + e.name + "\"";
        if (e.IsSymbolicLink())
            return "link simbólico no pacote: " + quoted;
        if (e.flags & 0x0001)
            return "Cannot unzip item " + quoted + " : encryption is not supported.";
        if (e.flags & 0x0020)
            return "Cannot unzip item " + quoted + " : Patch sets are not supported.";
        if (e.IsFolder())
            continue;
        if (e.method != 0 && e.method != 8)
            return "Unsupported compression format " + std::to_string(e.method);
        if (e.size > kMaxMemberBytes)
            return "item grande demais no arquivo: " + quoted;
        if (e.size > kRatioFreeBytes && e.size / (e.compressedSize ? e.compressedSize : 1) > kMaxCompressionRatio)
            return "taxa de compressão suspeita (bomba ZIP): " + quoted;
        total += e.size;
        if (total > kMaxArchiveBytes)
            return "conteúdo grande demais no arquivo (mais de " + std::to_string(kMaxArchiveBytes >> 20) + " MiB)";
    }
    return "";
}

} // namespace velmora::package
