// The installation record and what undoes or finishes it.
#include "journal.h"

#include "file_ops.h"
#include "install.h"
#include "path_text.h"
#include "update_state.h"
#include "utf8_path.h"

#include <nlohmann/json.hpp>

namespace velmora::updater {
namespace {

using package::kJournalFile;

std::string InApp(const std::string& appDir, const std::string& relative)
{
    return NormalizePath(platform::JoinPath(appDir, relative));
}

} // namespace

std::string JournalText(const InstallJournal& journal)
{
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const JournalFile& f : journal.files)
        files.push_back({{"alvo", f.target}, {"copia", f.backup}, {"novo", f.added}});
    const nlohmann::ordered_json json{{"update_id", journal.updateId},
                                      {"estado", journal.committed ? "concluido" : "instalando"},
                                      {"pastas_novas", journal.newFolders},
                                      {"arquivos", files}};
    return json.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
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
        return true;
    } catch (const std::exception& e) {
        err = std::string("registro de instalação ilegível: ") + e.what();
        return false;
    }
}

bool WriteJournal(const std::string& appDir, const InstallJournal& journal, std::string& err)
{
    return package::ReplaceFileAtomically(appDir, kJournalFile, JournalText(journal), err);
}

bool ReadJournal(const std::string& appDir, InstallJournal& journal, bool& present, std::string& err)
{
    const std::string path = platform::JoinPath(appDir, kJournalFile);
    present = platform::PathExists(path);
    std::string text;
    if (!present)
        return true;
    if (!package::ReadWholeFile(path, text)) {
        err = platform::FileError("open", path, errno);
        return false;
    }
    return ParseJournal(text, journal, err);
}

bool UndoInstall(const std::string& appDir, const InstallJournal& journal, std::string& err)
{
    bool ok = true;
    for (auto f = journal.files.rbegin(); f != journal.files.rend(); ++f) {
        const std::string target = InApp(appDir, f->target), backup = InApp(appDir, f->backup);
        if (platform::ExistsNotFolder(backup)) {
            // The backup is the old content: whatever stands at the target is the new one.
            if (!platform::DeleteFileOnly(target) || !platform::RenameNoReplace(backup, target)) {
                err = "não foi possível restaurar \"" + target + "\" de \"" + backup + "\"";
                ok = false;
            }
        } else if (f->added && !platform::DeleteFileOnly(target) && !platform::IsFolder(target)) {
            // (a folder standing where the package wanted a file was there before)
            err = "não foi possível remover \"" + target + "\"";
            ok = false;
        }
    }
    for (auto d = journal.newFolders.rbegin(); d != journal.newFolders.rend(); ++d)
        platform::RemoveEmptyFolder(InApp(appDir, *d)); // one the user filled meanwhile stays
    if (ok)
        platform::DeleteFileOnly(platform::JoinPath(appDir, kJournalFile));
    return ok;
}

bool FinishInstall(const std::string& appDir, const InstallJournal& journal, std::string& err)
{
    if (!package::RecordInstalledUpdate(appDir, journal.updateId, err))
        return false;
    bool ok = true;
    for (const JournalFile& f : journal.files) {
        const std::string backup = InApp(appDir, f.backup);
        if (!platform::DeleteFileOnly(backup)) {
            err = "cópia de segurança não removida: " + backup;
            ok = false;
        }
    }
    if (ok)
        platform::DeleteFileOnly(platform::JoinPath(appDir, kJournalFile));
    return ok;
}

bool RecoverInterruptedInstall(const std::string& appDir, const TLog& Log, std::string& err)
{
    InstallJournal journal;
    bool present = false;
    if (!ReadJournal(appDir, journal, present, err))
        return false;
    if (!present)
        return true;
    if (journal.committed) {
        Log.Write("Concluindo instalação anterior da atualização " + std::to_string(journal.updateId) + "...");
        return FinishInstall(appDir, journal, err);
    }
    Log.Write("Desfazendo instalação interrompida da atualização " + std::to_string(journal.updateId) + "...");
    if (!UndoInstall(appDir, journal, err))
        return false;
    Log.Write("Instalação interrompida desfeita.");
    return true;
}

} // namespace velmora::updater
