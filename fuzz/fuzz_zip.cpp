// libFuzzer target: the update package's ZIP reader, from the directory to the members
// inflated into a temporary folder, and the package check that comes before it (the
// directory rules, the manifest read from the archive). Nothing may be written outside
// that folder.
#include "package/package_rules.h"
#include "package/zip_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string& Root()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/velmora-fuzz-zip.XXXXXX";
        return std::string(::mkdtemp(tmpl));
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string in = Root() + "/in.zip", out = Root() + "/out/";
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::create_directory(out);
    std::string err;
    velmora::package::UnzipToDir(in, out, err);
    // A key nobody signs with: every archive ends refused, through whichever check.
    velmora::package::VerifiedPackage verified;
    if (velmora::package::VerifyPackage(in, {velmora::package::PublicKey(32, 0x5a)}, "ETQ_ROTULANA", 1, verified, err))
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
