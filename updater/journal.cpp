// The installation record and what undoes or finishes it.
#include "updater/journal.h"

#include "platform/file_ops.h"
#include "updater/install.h"
#include "package/package_rules.h"
#include "platform/path_text.h"
#include "package/update_state.h"
#include "platform/utf8_path.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

namespace velmora::updater {
namespace {

using package::kJournalFile;
using platform::FolderHandle;
using Kind = FolderHandle::Kind;

// Far above what any package's record takes (a manifest is at most 4 MiB).
constexpr std::size_t kMaxJournalBytes = 8u << 20;

constexpr const char* kBackupTag = ".velmora-old-";
constexpr const char* kDiscardTag = ".velmora-descartado-";

bool IsCountFrom2(const std::string& s)
{
    if (s.empty() || s.size() > 9 || s.front() == '0' || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stol(s) >= 2;
}

// name is base, tag, the update number and, when that name was taken, "." and a count.
bool IsAsideName(const std::string& name, const std::string& base, const char* tag, std::int64_t updateId)
{
    const std::string stem = base + tag + std::to_string(updateId);
    if (name.compare(0, stem.size(), stem) != 0)
        return false;
    const std::string rest = name.substr(stem.size());
    return rest.empty() || (rest.front() == '.' && IsCountFrom2(rest.substr(1)));
}

std::string PathRefusal(const std::string& name)
{
    if (!name.empty() && name.back() == '/')
        return "nome de item com \"/\" no fim: \"" + name + "\"";
    if (std::string why = package::MemberNameRefusal(name); !why.empty())
        return why;
    if (package::IsReservedName(name))
        return "nome reservado à instalação: \"" + name + "\"";
    return "";
}

// base's aside name with tag that nothing stands at yet.
std::string FreeAsideName(const FolderHandle& app, const std::string& base, const char* tag, std::int64_t updateId)
{
    const std::string stem = base + tag + std::to_string(updateId);
    std::string name = stem;
    for (int n = 2; app.KindOf(name) != Kind::None && app.KindOf(name) != Kind::Unreachable; ++n)
        name = stem + "." + std::to_string(n);
    return name;
}

bool OpenApp(const std::string& appDir, FolderHandle& app, std::string& err)
{
    if (app.Open(appDir))
        return true;
    err = "pasta \"" + appDir + "\" não pôde ser aberta: " + std::strerror(errno);
    return false;
}

bool Write(const FolderHandle& app, const InstallJournal& journal, std::string& err)
{
    return package::ReplaceFileAtomically(app.Path(), kJournalFile, JournalText(journal), err);
}

// Removes what stands at target, or, when that is refused (Windows will not remove a
// running program), moves it aside under a name the record lists first. Never a folder.
bool RemoveOrSetAside(const FolderHandle& app, InstallJournal& current, const std::string& target,
                      std::string& err)
{
    if (app.Unlink(target))
        return true;
    if (const Kind kind = app.KindOf(target); kind == Kind::Folder || kind == Kind::Unreachable)
        return false;
    const std::string aside = FreeAsideName(app, target, kDiscardTag, current.updateId);
    current.discarded.push_back(aside);
    std::string writeErr;
    if (!Write(app, current, writeErr)) {
        current.discarded.pop_back();
        err = writeErr;
        return false;
    }
    return app.Rename(target, aside);
}

// Removes the files set aside earlier; the record stays, listing only those still there,
// or goes.
void RemoveDiscardedAndRecord(const FolderHandle& app, const InstallJournal& journal, std::string& err)
{
    std::vector<std::string> left;
    for (const std::string& name : journal.discarded)
        if (!app.Unlink(name))
            left.push_back(name);
    if (left.empty()) {
        app.Unlink(kJournalFile);
        return;
    }
    InstallJournal rest{journal.updateId, false, {}, {}, left};
    std::string writeErr;
    if (!Write(app, rest, writeErr))
        err = writeErr;
}

bool Undo(const FolderHandle& app, const InstallJournal& journal, std::string& err)
{
    InstallJournal current = journal;
    bool ok = true;
    for (auto f = journal.files.rbegin(); f != journal.files.rend(); ++f) {
        const Kind backup = app.KindOf(f->backup);
        if (backup == Kind::Unreachable || app.KindOf(f->target) == Kind::Unreachable)
            continue; // behind a link planted since: nothing there is this run's to touch
        if (backup == Kind::File || backup == Kind::Other) {
            // The backup is the old content: whatever stands at the target is the new one.
            if (!RemoveOrSetAside(app, current, f->target, err) || !app.Rename(f->backup, f->target)) {
                err = "não foi possível restaurar \"" + app.PathOf(f->target) + "\" de \"" + app.PathOf(f->backup)
                      + "\"";
                ok = false;
            }
        } else if (f->added && app.KindOf(f->target) != Kind::Folder && !RemoveOrSetAside(app, current, f->target, err)) {
            // (a folder standing where the package wanted a file was there before)
            err = "não foi possível remover \"" + app.PathOf(f->target) + "\"";
            ok = false;
        }
    }
    for (auto d = journal.newFolders.rbegin(); d != journal.newFolders.rend(); ++d)
        app.RemoveEmptyFolder(*d); // one the user filled meanwhile stays
    if (!ok)
        return false;
    RemoveDiscardedAndRecord(app, current, err);
    return true;
}

} // namespace

std::string JournalText(const InstallJournal& journal)
{
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const JournalFile& f : journal.files)
        files.push_back({{"alvo", f.target}, {"copia", f.backup}, {"novo", f.added}});
    nlohmann::ordered_json json{{"update_id", journal.updateId},
                                {"estado", journal.committed ? "concluido" : "instalando"},
                                {"pastas_novas", journal.newFolders},
                                {"arquivos", files}};
    if (!journal.discarded.empty())
        json["descartados"] = journal.discarded;
    if (journal.watching && !journal.committed)
        json["vigiando"] = true;
    return json.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string JournalRefusal(const InstallJournal& journal)
{
    if (journal.updateId < 1 || journal.updateId > std::numeric_limits<std::int32_t>::max())
        return "update_id fora da faixa: " + std::to_string(journal.updateId);
    std::set<std::string> targets;
    for (const JournalFile& f : journal.files) {
        if (std::string why = PathRefusal(f.target); !why.empty())
            return "alvo: " + why;
        if (!targets.insert(platform::AsciiLower(f.target)).second)
            return "alvo repetido: \"" + f.target + "\"";
        if (!IsAsideName(f.backup, f.target, kBackupTag, journal.updateId) || !PathRefusal(f.backup).empty())
            return "cópia \"" + f.backup + "\" não é a do alvo \"" + f.target + "\"";
    }
    for (const std::string& folder : journal.newFolders)
        if (std::string why = PathRefusal(folder); !why.empty())
            return "pasta: " + why;
    for (const std::string& name : journal.discarded) {
        // (possibly set aside by the undo of an earlier update)
        const auto tag = name.rfind(kDiscardTag);
        const auto digits = tag == std::string::npos ? tag : tag + std::strlen(kDiscardTag);
        const auto end = tag == std::string::npos ? tag : name.find('.', digits);
        const std::string number = tag == std::string::npos ? "" : name.substr(digits, end - digits);
        // (a tag at the very start leaves no name to discard: nothing before it to look at)
        if (!PathRefusal(name).empty() || number.empty() || number.size() > 10 || number.front() == '0'
            || number.find_first_not_of("0123456789") != std::string::npos || tag == 0 || name[tag - 1] == '/'
            || !IsAsideName(name, name.substr(0, tag), kDiscardTag, std::stoll(number)))
            return "descartado fora do padrão: \"" + name + "\"";
    }
    return "";
}

bool ParseJournal(const std::string& text, InstallJournal& journal, std::string& err)
{
    journal = {};
    try {
        const auto json = nlohmann::json::parse(text);
        journal.updateId = json.at("update_id").get<std::int64_t>();
        const std::string state = json.at("estado").get<std::string>();
        if (state != "instalando" && state != "concluido")
            throw std::runtime_error("estado desconhecido: " + state);
        journal.committed = state == "concluido";
        journal.newFolders = json.at("pastas_novas").get<std::vector<std::string>>();
        for (const auto& f : json.at("arquivos"))
            journal.files.push_back(
                {f.at("alvo").get<std::string>(), f.at("copia").get<std::string>(), f.at("novo").get<bool>()});
        if (json.contains("descartados"))
            journal.discarded = json.at("descartados").get<std::vector<std::string>>();
        if (json.contains("vigiando"))
            journal.watching = json.at("vigiando").get<bool>() && !journal.committed;
    } catch (const std::exception& e) {
        err = std::string("registro de instalação ilegível: ") + e.what();
        return false;
    }
    if (std::string why = JournalRefusal(journal); !why.empty()) {
        err = "registro de instalação recusado: " + why;
        journal = {};
        return false;
    }
    return true;
}

bool WriteJournal(const std::string& appDir, const InstallJournal& journal, std::string& err)
{
    return package::ReplaceFileAtomically(appDir, kJournalFile, JournalText(journal), err);
}

bool ReadJournal(const std::string& appDir, InstallJournal& journal, bool& present, std::string& err)
{
    FolderHandle app;
    present = false;
    if (!OpenApp(appDir, app, err))
        return false;
    present = app.KindOf(kJournalFile) != Kind::None;
    if (!present)
        return true;
    std::string text;
    if (!app.ReadSmall(kJournalFile, kMaxJournalBytes, text)) {
        err = "registro de instalação ilegível: "
              + (errno == EFBIG ? "maior que " + std::to_string(kMaxJournalBytes) + " bytes"
                                : platform::FileError("open", app.PathOf(kJournalFile), errno));
        return false;
    }
    return ParseJournal(text, journal, err);
}

bool JournalPresent(const std::string& appDir)
{
    FolderHandle app;
    return app.Open(appDir) && app.KindOf(kJournalFile) != Kind::None;
}

bool UndoInstall(const std::string& appDir, const InstallJournal& journal, std::string& err)
{
    FolderHandle app;
    return OpenApp(appDir, app, err) && Undo(app, journal, err);
}

bool FinishInstall(const std::string& appDir, const InstallJournal& journal, std::string& err)
{
    FolderHandle app;
    if (!OpenApp(appDir, app, err) || !package::RecordInstalledUpdate(appDir, journal.updateId, err))
        return false;
    bool ok = true;
    for (const JournalFile& f : journal.files) {
        if (!app.Unlink(f.backup)) {
            err = "cópia de segurança não removida: " + app.PathOf(f.backup);
            ok = false;
        }
    }
    if (ok)
        RemoveDiscardedAndRecord(app, journal, err);
    return ok;
}

bool RecoverInterruptedInstall(const std::string& appDir, const TLog& log, std::string& err, std::string* setAside,
                               std::int64_t nextUpdate)
{
    FolderHandle app;
    if (!OpenApp(appDir, app, err))
        return false;
    InstallJournal journal;
    bool present = false;
    if (!ReadJournal(appDir, journal, present, err)) {
        if (!present)
            return false;
        // Never obeyed: kept aside for whoever looks into it, out of the way of later runs.
        const std::string stem = std::string(kJournalFile) + ".recusado";
        std::string aside = stem;
        for (int n = 2; app.KindOf(aside) != Kind::None; ++n)
            aside = stem + "." + std::to_string(n);
        if (!app.Rename(kJournalFile, aside)) {
            err += "; não foi possível movê-lo: " + std::string(std::strerror(errno));
            return false;
        }
        const std::string line = "ERRO: " + err + "; movido para \"" + app.PathOf(aside) + "\" sem ser seguido";
        log.Write(line);
        if (setAside)
            *setAside = line;
        err.clear();
        return true;
    }
    if (!present)
        return true;
    if (journal.watching && nextUpdate > 0 && nextUpdate != journal.updateId) {
        // Committed first: from here on no run undoes it, whatever the clean-up leaves.
        journal.committed = true;
        if (!WriteJournal(appDir, journal, err))
            return false;
    }
    if (journal.committed) {
        log.Write("Concluindo instalação anterior da atualização " + std::to_string(journal.updateId) + "...");
        return FinishInstall(appDir, journal, err);
    }
    if (journal.files.empty()) {
        // Only files set aside by an earlier undo: removed once they can be.
        std::string ignored;
        Undo(app, journal, ignored);
        return true;
    }
    log.Write("Desfazendo instalação interrompida da atualização " + std::to_string(journal.updateId) + "...");
    if (!Undo(app, journal, err))
        return false;
    log.Write("Instalação interrompida desfeita.");
    return true;
}

std::string UnsafeForElevatedRun(const std::string& appDir)
{
    FolderHandle app;
    if (!app.Open(appDir))
        return "";
    std::string why = app.WritableByOthers("");
    if (why.empty() && app.KindOf(kJournalFile) != Kind::None)
        why = app.WritableByOthers(kJournalFile);
    return why;
}

} // namespace velmora::updater
