// ExtractVerified.
#include "updater/extract.h"

#include "updater/install.h"
#include "package/package_crypto.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::updater {
namespace {

// One listed member into a new file below DestDir, hashed while it is written.
bool ExtractMember(const std::string& zipFile, const package::ZipEntry& e, const package::ListedFile& listed,
                   const std::string& outPath, std::string& err, bool& contentMismatch)
{
    // New in a folder of the run's own: nothing can stand there, nor be followed.
    platform::UniqueFile out = platform::OpenStreamForWriting(outPath, true, e.Executable() ? 0755 : 0644);
    if (!out) {
        err = platform::FileError("create", outPath, errno);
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
    if (!package::ReadZipMember(zipFile, e, false, sink, err))
        return false;
    if (!out.Close()) {
        err = "Stream write error: " + std::string(std::strerror(errno));
        return false;
    }
    std::string digest;
    if (!hash.Finish(digest)) {
        err = "SHA-256 indisponível";
        return false;
    }
    if (digest != listed.sha256) {
        err = "conteúdo difere do manifesto: " + e.name;
        contentMismatch = true;
        return false;
    }
    return true;
}

} // namespace

bool ExtractVerified(const std::string& zipFile, const package::VerifiedPackage& package,
                     const std::string& destDir, std::string& err, bool& contentMismatch)
{
    err.clear();
    contentMismatch = false;
    std::map<std::string, const package::ListedFile*> listed;
    for (const package::ListedFile& f : package.manifest.files)
        listed[f.name] = &f;
    // Folders first, one by one; then the files, inflated and hashed on every core.
    std::vector<const package::ZipEntry*> files;
    for (const package::ZipEntry& e : package.members) {
        const std::string outPath = platform::JoinPath(destDir, NormalizePath(e.name));
        if (!SafeForceDirectories(e.IsFolder() ? outPath : platform::FolderOf(outPath), err))
            return false;
        if (!e.IsFolder())
            files.push_back(&e);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex firstFailure;
    auto work = [&] {
        for (std::size_t i; !failed && (i = next++) < files.size();) {
            const package::ZipEntry& e = *files[i];
            std::string why;
            bool mismatch = false;
            if (ExtractMember(zipFile, e, *listed.at(e.name), platform::JoinPath(destDir, NormalizePath(e.name)), why,
                              mismatch))
                continue;
            std::lock_guard<std::mutex> lock(firstFailure);
            if (!failed.exchange(true)) {
                err = why;
                contentMismatch = mismatch;
            }
        }
    };
    const unsigned cores = std::max(1u, std::min(std::thread::hardware_concurrency(), 4u));
    std::vector<std::thread> helpers;
    for (unsigned k = 1; k < cores && k < files.size(); ++k)
        helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers)
        t.join();
    return !failed;
}

} // namespace velmora::updater
