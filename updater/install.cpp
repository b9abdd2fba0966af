// NormalizePath, SafeForceDirectories, CopyFileSimple, TryReplaceFile,
// CopyExtractedToAppDir.
#include "install.h"

#include "file_ops.h"
#include "journal.h"
#include "path_text.h"
#include "utf8_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace velmora::updater {
namespace fs = std::filesystem;
using platform::FileError;
using platform::IsFolder;

namespace {

bool IsFile(const std::string& path) { return platform::ExistsNotFolder(path); }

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

std::string SystemReason(int error) { return std::strerror(error); }

// What the extraction folder holds, relative, "/" between components, folders before
// what they hold, by name (so a run's record and log do not depend on the file system).
void ListTree(const std::string& root, const std::string& relative, std::vector<std::string>& folders,
              std::vector<std::string>& files)
{
    std::error_code ec;
    const std::string dir = relative.empty() ? root : platform::JoinPath(root, NormalizePath(relative));
    fs::directory_iterator it(platform::PathFromUtf8(dir), ec);
    if (ec)
        throw InstallError("Falha lendo a pasta extraída \"" + dir + "\": " + ec.message());
    std::vector<fs::directory_entry> entries(fs::begin(it), fs::end(it));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = platform::Utf8FromPath(entry.path().filename());
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            folders.push_back(rel);
            ListTree(root, rel, folders, files);
        } else {
            files.push_back(rel);
        }
    }
}

InstallJournal Plan(const std::string& SrcDir, const std::string& DestDir, std::int64_t updateId,
                    std::vector<std::string>& folders, std::vector<std::string>& files)
{
    ListTree(SrcDir, "", folders, files);
    InstallJournal journal;
    journal.updateId = updateId;
    for (const std::string& rel : folders)
        if (!IsFolder(platform::JoinPath(DestDir, NormalizePath(rel))))
            journal.newFolders.push_back(rel);
    for (const std::string& rel : files) {
        const std::string target = platform::JoinPath(DestDir, NormalizePath(rel));
        const std::string backup = BackupName(target, updateId);
        journal.files.push_back({rel, rel.substr(0, rel.find_last_of('/') + 1) + platform::FileNameOf(backup),
                                 !IsFile(target)});
    }
    return journal;
}

// Puts the folder back and ends the installation with what failed.
[[noreturn]] void RollBack(const std::string& DestDir, const InstallJournal& journal, const std::string& failure)
{
    std::string err;
    if (!UndoInstall(DestDir, journal, err))
        throw InstallError(failure + " (não foi possível desfazer: " + err
                           + "; o registro de instalação fica para a próxima execução)");
    throw InstallError(failure);
}

} // namespace

std::string NormalizePath(const std::string& S) { return platform::NativeSeparators(S); }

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
    if (ec)
        Err += ": " + ec.message();
    return false;
}

bool CopyFileSimple(const std::string& Src, const std::string& Dst, std::string& Err, unsigned mode)
{
    Err.clear();
    platform::UniqueFile in(platform::OpenFile(Src, "rb"));
    if (!in) {
        Err = FileError("open", Src, errno);
        return false;
    }
    platform::UniqueFd fd = platform::OpenForWriting(Dst, false, mode);
    if (!fd) {
        Err = FileError("create", Dst, errno);
        return false;
    }
#ifndef _WIN32
    ::fchmod(fd.get(), mode); // an existing file keeps its old bits through O_TRUNC otherwise
#endif
    platform::UniqueFile out = platform::StreamFromFd(std::move(fd), "wb");
    if (!out) {
        Err = FileError("create", Dst, errno);
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (got == 0) {
            if (std::ferror(in.get())) {
                Err = "Stream read error: " + SystemReason(errno);
                return false;
            }
            break;
        }
        if (std::fwrite(buffer.data(), 1, got, out.get()) != got) {
            Err = "Stream write error: " + SystemReason(errno);
            return false;
        }
    }
    if (!out.Close()) {
        Err = "Stream write error: " + SystemReason(errno);
        return false;
    }
    return true;
}

std::string BackupName(const std::string& target, std::int64_t updateId)
{
    const std::string base = target + ".velmora-old-" + std::to_string(updateId);
    std::string name = base;
    for (int n = 2; platform::PathExists(name) || IsFolder(name); ++n)
        name = base + "." + std::to_string(n);
    return name;
}

bool TryReplaceFile(const std::string& NewFile, const std::string& TargetFile, const std::string& Bak,
                    std::string& Err, int Retries, int DelayMs)
{
    Err.clear();
    for (int attempt = 0; attempt < Retries; ++attempt) {
        const unsigned mode = ModeFor(NewFile, IsFile(Bak) ? Bak : TargetFile);
        // A backup already made by an earlier attempt is the old content: keep it.
        if (!IsFile(Bak) && IsFile(TargetFile) && !platform::RenameNoReplace(TargetFile, Bak)) {
            Err = "Arquivo em uso (não renomeou): " + TargetFile;
            Pause(DelayMs);
            continue;
        }
        std::string copyErr;
        if (CopyFileSimple(NewFile, TargetFile, copyErr, mode)) {
            Err.clear();
            return true;
        }
        Err = "Falha ao copiar \"" + NewFile + "\" -> \"" + TargetFile + "\": " + copyErr;
        // A partial target must not stand where the old file was.
        if (IsFile(Bak) && (!platform::DeleteFileOnly(TargetFile) || !platform::RenameNoReplace(Bak, TargetFile)))
            Err += " (cópia de segurança não restaurada: \"" + Bak + "\")";
        Pause(DelayMs);
    }
    return false;
}

void CopyExtractedToAppDir(const std::string& SrcDir, const std::string& DestDir, const TLog& Log, int Retries,
                           int DelayMs, std::int64_t UpdateId)
{
    std::vector<std::string> folders, files;
    InstallJournal journal = Plan(SrcDir, DestDir, UpdateId, folders, files);
    std::string err;
    if (!WriteJournal(DestDir, journal, err))
        throw InstallError("Falha gravando o registro de instalação: " + err);
    for (const std::string& rel : journal.newFolders) {
        const std::string dstPath = platform::JoinPath(DestDir, NormalizePath(rel));
        if (!SafeForceDirectories(dstPath, err))
            RollBack(DestDir, journal, "Falha criando pasta \"" + dstPath + "\": " + err);
    }
    for (const JournalFile& f : journal.files) {
        const std::string srcPath = platform::JoinPath(SrcDir, NormalizePath(f.target));
        const std::string dstPath = platform::JoinPath(DestDir, NormalizePath(f.target));
        const std::string holder = platform::FolderOf(dstPath);
        if (!IsFolder(holder))
            RollBack(DestDir, journal, "Falha criando pasta destino \"" + holder + "\": ForceDirectories retornou False");
        if (!TryReplaceFile(srcPath, dstPath, platform::JoinPath(DestDir, NormalizePath(f.backup)), err, Retries,
                            DelayMs))
            RollBack(DestDir, journal, "Falha substituindo \"" + dstPath + "\": " + err);
        Log.Write("Atualizado: " + dstPath);
    }
    journal.committed = true;
    if (!WriteJournal(DestDir, journal, err))
        RollBack(DestDir, journal, "Falha gravando o registro de instalação: " + err);
    // Everything is in place from here on; a backup that cannot go yet (a running
    // program's) is removed by the next run.
    if (!FinishInstall(DestDir, journal, err))
        Log.Write("WARN: " + err);
}

} // namespace velmora::updater
