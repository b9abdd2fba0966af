// NormalizePath, SafeForceDirectories, CopyFileSimple, TryReplaceFile,
// CopyExtractedToAppDir.
#include "install.h"

#include "file_ops.h"
#include "utf8_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#else
#include <io.h>
#endif

namespace velmora::updater {
namespace fs = std::filesystem;
using platform::FileError;

namespace {

using platform::IsFolder;
bool IsFile(const std::string& path) { return platform::ExistsNotFolder(path); }

std::string WithSeparator(const std::string& dir)
{
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
        return dir;
    return dir + platform::kPathSeparator;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// An installed file keeps the permission bits of the file it replaces; a new one takes
// those it was unpacked with (the archive's executable bit included).
unsigned ModeFor(const std::string& newFile, const std::string& target)
{
    for (const std::string& path : {target, newFile}) {
        std::error_code ec;
        const fs::file_status st = fs::status(platform::PathFromUtf8(path), ec);
        if (fs::exists(st))
            return static_cast<unsigned>(st.permissions()) & 07777;
    }
    return 0644;
}

} // namespace

std::string NormalizePath(const std::string& S)
{
    std::string out = S;
    std::replace(out.begin(), out.end(), '/', platform::kPathSeparator);
    return out;
}

bool SafeForceDirectories(const std::string& Dir, std::string& Err)
{
    Err.clear();
    if (Dir.empty()) {
        Err = "Não é possível criar uma pasta de nome vazio";
        return false;
    }
    std::error_code ec;
    fs::create_directories(platform::PathFromUtf8(Dir), ec);
    if (IsFolder(Dir))
        return true;
    Err = "ForceDirectories retornou False";
    return false;
}

bool CopyFileSimple(const std::string& Src, const std::string& Dst, std::string& Err, unsigned mode)
{
    Err.clear();
    FILE* in = platform::OpenFile(Src, "rb");
    if (!in) {
        Err = FileError("open", Src, errno);
        return false;
    }
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
#ifdef _WIN32
    flags |= O_BINARY;
#else
    flags |= O_CLOEXEC;
#endif
    const int fd = platform::OpenFileDescriptor(Dst, flags, mode);
    if (fd < 0) {
        Err = FileError("create", Dst, errno);
        std::fclose(in);
        return false;
    }
#ifndef _WIN32
    ::fchmod(fd, mode); // an existing file keeps its old bits through O_TRUNC otherwise
#endif
    FILE* out = ::fdopen(fd, "wb");
    std::vector<char> buffer(256 * 1024);
    bool ok = true;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got == 0) {
            if (std::ferror(in)) {
                Err = "Stream read error";
                ok = false;
            }
            break;
        }
        if (std::fwrite(buffer.data(), 1, got, out) != got) {
            Err = "Stream write error";
            ok = false;
            break;
        }
    }
    std::fclose(in);
    if (std::fclose(out) != 0 && ok) {
        Err = "Stream write error";
        ok = false;
    }
    return ok;
}

bool TryReplaceFile(const std::string& NewFile, const std::string& TargetFile, std::string& Err, int Retries,
                    int DelayMs)
{
    Err.clear();
    const std::string bak = TargetFile + ".old";
    for (int attempt = 0; attempt < Retries; ++attempt) {
        if (IsFile(bak)) {
            // A backup without its target is the only copy of the old content: put it back.
            if (!platform::PathExists(TargetFile))
                platform::RenameNoReplace(bak, TargetFile);
            else
                platform::RemoveFile(bak);
        }
        const unsigned mode = ModeFor(NewFile, TargetFile);
        if (IsFile(TargetFile) && !platform::RenameNoReplace(TargetFile, bak)) {
            Err = "Arquivo em uso (não renomeou): " + TargetFile;
            Pause(DelayMs);
            continue;
        }
        std::string copyErr;
        if (!CopyFileSimple(NewFile, TargetFile, copyErr, mode)) {
            if (IsFile(bak)) {
                // A partial target must not stand where the old file was.
                platform::RemoveFile(TargetFile);
                platform::RenameNoReplace(bak, TargetFile);
            }
            Err = "Falha ao copiar \"" + NewFile + "\" -> \"" + TargetFile + "\": " + copyErr;
            Pause(DelayMs);
            continue;
        }
        if (IsFile(bak))
            platform::RemoveFile(bak);
        Err.clear();
        return true;
    }
    return false;
}

void CopyExtractedToAppDir(const std::string& SrcDir, const std::string& DestDir, const TLog& Log, int Retries,
                           int DelayMs)
{
    std::error_code ec;
    fs::directory_iterator it(platform::PathFromUtf8(SrcDir), ec);
    if (ec)
        return;
    for (const fs::directory_entry& entry : it) {
        const std::string name = platform::Utf8FromPath(entry.path().filename());
        const std::string srcPath = WithSeparator(SrcDir) + name;
        const std::string dstPath = WithSeparator(DestDir) + name;
        std::string err;
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            if (!IsFolder(dstPath) && !SafeForceDirectories(dstPath, err))
                throw InstallError("Falha criando pasta \"" + dstPath + "\": " + err);
            CopyExtractedToAppDir(srcPath, dstPath, Log, Retries, DelayMs);
            continue;
        }
        const std::string holder = dstPath.substr(0, dstPath.find_last_of(platform::kPathSeparator) + 1);
        if (!IsFolder(holder) && !SafeForceDirectories(holder, err))
            throw InstallError("Falha criando pasta destino \"" + holder + "\": " + err);
        if (!TryReplaceFile(srcPath, dstPath, err, Retries, DelayMs))
            throw InstallError("Falha substituindo \"" + dstPath + "\": " + err);
        Log.Write("Atualizado: " + dstPath);
    }
}

} // namespace velmora::updater
