// libFuzzer target: an update package the way the updater takes it. The directory is read
// and judged by the package rules; the signed-package check runs (no archive carries a
// signature by the fuzzer's key, so it must refuse); an archive whose directory passes is
// then unpacked by the updater's own extraction, with a manifest that lists its files as
// the directory announces them, into a temporary folder. Nothing may be written outside
// that folder, and no link inside it.
#include "package/package_rules.h"
#include "package/zip_reader.h"
#include "updater/extract.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
namespace package = velmora::package;

namespace {

const std::string& Root()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/velmora-fuzz-zip.XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    return root;
}

// What VerifyPackage hands the updater for these entries had their manifest been signed:
// folder entries and files, every file listed with its announced size. The digest matches
// nothing, so each member is inflated and hashed in full, then refused.
package::VerifiedPackage AsIfSigned(const std::vector<package::ZipEntry>& entries)
{
    package::VerifiedPackage verified;
    for (const package::ZipEntry& e : entries) {
        if (e.name == package::kManifestName || e.name == package::kSignatureName)
            continue;
        if (!e.IsFolder())
            verified.manifest.files.push_back({e.name, e.size, std::string(64, '0')});
        verified.members.push_back(e);
    }
    return verified;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string in = Root() + "/in.zip", out = Root() + "/out/";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string err;
    package::VerifiedPackage verified;
    if (package::VerifyPackage(in, {package::PublicKey(32, 0x5a)}, "ETQ_ROTULANA", 1, verified, err))
        std::abort();

    std::vector<package::ZipEntry> entries;
    if (!package::ReadZipDirectory(in, entries, err) || !package::DirectoryRefusal(entries).empty())
        return 0;
    fs::create_directory(out);
    const package::VerifiedPackage listed = AsIfSigned(entries);
    bool mismatch = false;
    // A file whose content is not what the manifest lists is never accepted.
    if (velmora::updater::ExtractVerified(in, listed, out, err, mismatch) && !listed.manifest.files.empty())
        std::abort();

    // Only the archive and the extraction folder, and only files and folders inside it.
    for (const auto& e : fs::directory_iterator(Root())) {
        const auto name = e.path().filename();
        if (name != "in.zip" && name != "out") {
            std::fprintf(stderr, "written outside the extraction folder: %s\n", e.path().c_str());
            std::abort();
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.is_symlink()) {
            std::fprintf(stderr, "link created: %s\n", e.path().c_str());
            std::abort();
        }
    }
    fs::remove_all(out);
    return 0;
}
