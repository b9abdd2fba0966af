// NormalizePath, SafeForceDirectories, CopyFileSimple, TryReplaceFile,
// CopyExtractedToAppDir.
#include "updater/install.h"

#include "platform/file_ops.h"
#include "updater/journal.h"
#include "package/package_crypto.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velmora::updater {
namespace fs = std::filesystem;
using platform::FileError;
using platform::IsFolder;

namespace {

using platform::FolderHandle;
using Kind = FolderHandle::Kind;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A file, or a link, which is moved as itself.
bool StandsAsFile(Kind kind) { return kind == Kind::File || kind == Kind::Other; }

std::string ParentOf(const std::string& relative)
{
    const auto slash = relative.find_last_of('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// An installed file keeps the permission bits of the file it replaces; a new one takes
// those it was unpacked with (the archive's executable bit included).
unsigned ModeFor(const FolderHandle& app, const std::string& newFile, const std::string& target)
{
    if (app.KindOf(target) == Kind::File)
        return app.ModeOf(target);
    std::error_code ec;
    const fs::file_status st = fs::status(platform::PathFromUtf8(newFile), ec);
    if (fs::exists(st))
        return static_cast<unsigned>(st.permissions()) & 07777;
    return 0644;
}

std::string SystemReason(int error) { return std::strerror(error); }

// Src's content into a new file at target, on disk before it is closed. With a digest,
// the bytes are hashed as they are written, from the one read: what lands in the folder
// is what was checked, whatever happens to Src meanwhile.
bool CopyInto(const FolderHandle& app, const std::string& src, const std::string& target, unsigned mode,
              const std::string* sha256, std::string& err, bool& mismatch)
{
    platform::UniqueFile in(platform::OpenFile(src, "rb"));
    if (!in) {
        err = FileError("open", src, errno);
        return false;
    }
    platform::UniqueFd out = app.CreateNew(target, mode);
    if (!out) {
        err = FileError("create", app.PathOf(target), errno);
        return false;
    }
    // What this call created is its own to remove when the copy fails.
    const auto Drop = [&] {
        out.reset();
        app.Unlink(target);
        return false;
    };
    package::Sha256Stream hash;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (got == 0) {
            if (std::ferror(in.get())) {
                err = "Stream read error: " + SystemReason(errno);
                return Drop();
            }
            break;
        }
        if (sha256 && !hash.Update(buffer.data(), got)) {
            err = "SHA-256 indisponível";
            return Drop();
        }
        for (std::size_t done = 0; done < got;) {
            const auto n = ::write(out.get(), buffer.data() + done, static_cast<unsigned>(got - done));
            if (n <= 0) {
                err = "Stream write error: " + SystemReason(errno);
                return Drop();
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (!platform::FlushToDisk(out.get()) || !out.reset()) {
        err = "Stream write error: " + SystemReason(errno);
        app.Unlink(target);
        return false;
    }
    std::string digest;
    if (sha256 && (!hash.Finish(digest) || digest != *sha256)) {
        err = "conteúdo difere do manifesto: " + target;
        mismatch = true;
        app.Unlink(target);
        return false;
    }
    return true;
}

// TryReplaceFile inside an opened folder; a content that differs from its digest is not
// tried again.
bool Replace(const FolderHandle& app, const std::string& newFile, const std::string& target, const std::string& bak,
             const std::string* sha256, std::string& err, int retries, int delayMs)
{
    err.clear();
    for (int attempt = 0; attempt < retries; ++attempt) {
        const unsigned mode = ModeFor(app, newFile, StandsAsFile(app.KindOf(bak)) ? bak : target);
        // A backup already made by an earlier attempt is the old content: keep it.
        if (!StandsAsFile(app.KindOf(bak)) && StandsAsFile(app.KindOf(target)) && !app.Rename(target, bak)) {
            err = "Arquivo em uso (não renomeou): " + app.PathOf(target);
            Pause(delayMs);
            continue;
        }
        std::string copyErr;
        bool mismatch = false;
        if (CopyInto(app, newFile, target, mode, sha256, copyErr, mismatch)) {
            err.clear();
            return true;
        }
        err = "Falha ao copiar \"" + newFile + "\" -> \"" + app.PathOf(target) + "\": " + copyErr;
        // A partial target must not stand where the old file was.
        if (StandsAsFile(app.KindOf(bak)) && (!app.Unlink(target) || !app.Rename(bak, target)))
            err += " (cópia de segurança não restaurada: \"" + app.PathOf(bak) + "\")";
        if (mismatch)
            return false;
        Pause(delayMs);
    }
    return false;
}

// What the extraction folder holds, relative, "/" between components, folders before
// what they hold, by name (so a run's record and log do not depend on the file system).
Status ListTree(const std::string& root, const std::string& relative, std::vector<std::string>& folders,
                std::vector<std::string>& files)
{
    std::error_code ec;
    const std::string dir = relative.empty() ? root : platform::JoinPath(root, NormalizePath(relative));
    fs::directory_iterator it(platform::PathFromUtf8(dir), ec);
    if (ec)
        return Status::Failed("Falha lendo a pasta extraída \"" + dir + "\": " + ec.message());
    std::vector<fs::directory_entry> entries(fs::begin(it), fs::end(it));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = platform::Utf8FromPath(entry.path().filename());
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            folders.push_back(rel);
            if (Status listed = ListTree(root, rel, folders, files); !listed.ok())
                return listed;
        } else {
            files.push_back(rel);
        }
    }
    return {};
}

// name.velmora-old-N, or with ".2", ".3"... when something stands there.
std::string BackupIn(const FolderHandle& app, const std::string& target, std::int64_t updateId)
{
    const std::string base = target + ".velmora-old-" + std::to_string(updateId);
    std::string name = base;
    for (int n = 2; app.KindOf(name) != Kind::None && app.KindOf(name) != Kind::Unreachable; ++n)
        name = base + "." + std::to_string(n);
    return name;
}

Expected<InstallJournal> Plan(const std::string& srcDir, const FolderHandle& app, std::int64_t updateId,
                              std::vector<std::string>& folders, std::vector<std::string>& files)
{
    if (Status listed = ListTree(srcDir, "", folders, files); !listed.ok())
        return listed;
    InstallJournal journal;
    journal.updateId = updateId;
    for (const std::string& rel : folders)
        if (app.KindOf(rel) != Kind::Folder)
            journal.newFolders.push_back(rel);
    for (const std::string& rel : files)
        journal.files.push_back({rel, BackupIn(app, rel, updateId), !StandsAsFile(app.KindOf(rel))});
    return Expected<InstallJournal>(std::move(journal));
}

// Puts the folder back; the installation ends with what failed.
Status RollBack(const std::string& destDir, const InstallJournal& journal, const std::string& failure)
{
    std::string err;
    if (!UndoInstall(destDir, journal, err))
        return Status::Failed(failure + " (não foi possível desfazer: " + err
                              + "; o registro de instalação fica para a próxima execução)");
    return Status::Failed(failure);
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
    FolderHandle folder;
    if (!folder.Open(platform::FolderOf(Dst))) {
        Err = FileError("open", platform::FolderOf(Dst), errno);
        return false;
    }
    const std::string name = platform::FileNameOf(Dst);
    if (StandsAsFile(folder.KindOf(name)) && !folder.Unlink(name)) {
        Err = FileError("create", Dst, errno);
        return false;
    }
    bool mismatch = false;
    return CopyInto(folder, Src, name, mode, nullptr, Err, mismatch);
}

bool TryReplaceFile(const std::string& NewFile, const std::string& TargetFile, const std::string& Bak,
                    std::string& Err, int Retries, int DelayMs)
{
    Err.clear();
    FolderHandle folder;
    if (!folder.Open(platform::FolderOf(TargetFile))) {
        Err = FileError("open", platform::FolderOf(TargetFile), errno);
        return false;
    }
    return Replace(folder, NewFile, platform::FileNameOf(TargetFile), platform::FileNameOf(Bak), nullptr, Err, Retries,
                   DelayMs);
}

Status CopyExtractedToAppDir(const std::string& SrcDir, const std::string& DestDir, const TLog& Log, int retries,
                             int delayMs, std::int64_t updateId, const package::VerifiedPackage* verified,
                             InstallJournal* held)
{
    FolderHandle app;
    if (!app.Open(DestDir))
        return Status::Failed(FileError("open", DestDir, errno));
    std::vector<std::string> folders, files;
    Expected<InstallJournal> planned = Plan(SrcDir, app, updateId, folders, files);
    if (!planned.ok())
        return planned.status();
    InstallJournal& journal = *planned;
    {
        // What an earlier undo set aside and could not remove yet stays listed.
        InstallJournal earlier;
        bool present = false;
        std::string ignored;
        if (ReadJournal(DestDir, earlier, present, ignored) && present)
            journal.discarded = earlier.discarded;
    }
    std::map<std::string, std::string> digests;
    if (verified) {
        for (const package::ListedFile& f : verified->manifest.files)
            digests[f.name] = f.sha256;
        for (const std::string& rel : files)
            if (!digests.count(rel))
                return Status::Failed("Falha lendo a pasta extraída \"" + SrcDir + "\": arquivo fora do manifesto: "
                                      + rel);
    }
    std::string err;
    if (!WriteJournal(DestDir, journal, err))
        return Status::Failed("Falha gravando o registro de instalação: " + err);
    for (const std::string& rel : journal.newFolders) {
        if (!app.MakeFolder(rel))
            return RollBack(DestDir, journal,
                            "Falha criando pasta \"" + app.PathOf(NormalizePath(rel))
                                + "\": ForceDirectories retornou False: " + SystemReason(errno));
    }
    std::set<std::string> holders{""};
    for (const std::string& rel : journal.newFolders)
        holders.insert(ParentOf(rel));
    for (const JournalFile& f : journal.files) {
        const std::string srcPath = platform::JoinPath(SrcDir, NormalizePath(f.target));
        const std::string dstPath = app.PathOf(NormalizePath(f.target));
        const std::string holder = ParentOf(f.target);
        if (!holder.empty() && app.KindOf(holder) != Kind::Folder)
            return RollBack(DestDir, journal, "Falha criando pasta destino \"" + platform::FolderOf(dstPath)
                                                  + "\": ForceDirectories retornou False");
        holders.insert(holder);
        if (!Replace(app, srcPath, f.target, f.backup, verified ? &digests.at(f.target) : nullptr, err, retries,
                     delayMs))
            return RollBack(DestDir, journal, "Falha substituindo \"" + dstPath + "\": " + err);
        Log.Write("Atualizado: " + dstPath);
    }
    // The files are on disk (each was flushed as it was written); so must their names be
    // before the backups may go.
    for (const std::string& holder : holders)
        if (!app.Flush(holder))
            return RollBack(DestDir, journal, "Falha gravando em disco a pasta \""
                                                  + app.PathOf(NormalizePath(holder)) + "\": " + SystemReason(errno));
    if (held) {
        *held = std::move(journal);
        return {};
    }
    return CompleteInstall(DestDir, journal, Log);
}

Status CompleteInstall(const std::string& destDir, InstallJournal& journal, const TLog& log)
{
    std::string err;
    journal.committed = true;
    if (!WriteJournal(destDir, journal, err))
        return RollBack(destDir, journal, "Falha gravando o registro de instalação: " + err);
    // Everything is in place from here on; a backup that cannot go yet (a running
    // program's) is removed by the next run.
    if (!FinishInstall(destDir, journal, err))
        log.Write("WARN: " + err);
    return {};
}

} // namespace velmora::updater
