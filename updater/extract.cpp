// ExtractVerified.
#include "extract.h"

#include "install.h"
#include "package_crypto.h"
#include "path_text.h"
#include "utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace velmora::updater {

bool ExtractVerified(const std::string& ZipFile, const package::VerifiedPackage& package,
                     const std::string& DestDir, std::string& Err, bool& contentMismatch)
{
    Err.clear();
    contentMismatch = false;
    std::map<std::string, const package::ListedFile*> listed;
    for (const package::ListedFile& f : package.manifest.files)
        listed[f.name] = &f;
    for (const package::ZipEntry& e : package.members) {
        const std::string outPath = platform::JoinPath(DestDir, NormalizePath(e.name));
        if (!SafeForceDirectories(e.IsFolder() ? outPath : platform::FolderOf(outPath), Err))
            return false;
        if (e.IsFolder())
            continue;
        // New in a folder of the run's own: nothing can stand there, nor be followed.
        platform::UniqueFile out = platform::OpenStreamForWriting(outPath, true, e.Executable() ? 0755 : 0644);
        if (!out) {
            Err = platform::FileError("create", outPath, errno);
            return false;
        }
        package::Sha256Stream hash;
        const package::MemberSink sink = [&](const unsigned char* data, std::size_t n, std::string& why) {
            if (std::fwrite(data, 1, n, out.get()) != n) {
                why = "Stream write error: " + std::string(std::strerror(errno));
                return false;
            }
            return hash.Update(data, n);
        };
        if (!package::ReadZipMember(ZipFile, e, false, sink, Err))
            return false;
        if (!out.Close()) {
            Err = "Stream write error: " + std::string(std::strerror(errno));
            return false;
        }
        std::string digest;
        if (!hash.Finish(digest)) {
            Err = "SHA-256 indisponível";
            return false;
        }
        if (digest != listed.at(e.name)->sha256) {
            Err = "conteúdo difere do manifesto: " + e.name;
            contentMismatch = true;
            return false;
        }
    }
    return true;
}

} // namespace velmora::updater
