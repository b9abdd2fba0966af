// The main sequence of the updater.
#include "updater/updater_main.h"

#include "base/status.h"

#include "updater/command_line.h"
#include "updater/exit_codes.h"
#include "updater/extract.h"
#include "platform/file_ops.h"
#include "platform/folder_trust.h"
#include "platform/process.h"
#include "updater/install.h"
#include "updater/journal.h"
#include "updater/log.h"
#include "package/applied_report.h"
#include "package/package_rules.h"
#include "package/pending_reports.h"
#include "platform/path_text.h"
#include "updater/report.h"
#include "updater/run_lock.h"
#include "updater/temp_leftovers.h"
#include "package/update_state.h"
#include "platform/utf8_path.h"
#include "updater/wait_unlock.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace velmora::updater {
namespace {

using platform::WithSeparator;

// A step that ends the run: its log line, with its exit code as the Status's code.
Status Failure(ExitCode code, std::string line) { return Status::Failed(std::move(line), ToInt(code)); }

ExitCode CodeOf(const Status& failure) { return static_cast<ExitCode>(failure.code()); }

class UpdaterRun {
public:
    UpdaterRun(const RunSettings& settings)
        : m_settings(settings),
          AppDir(platform::FolderOf(settings.ownExePath)),
          Log(WithSeparator(AppDir) + package::kUpdaterLogFile)
    {
    }
    ~UpdaterRun() { RemoveTemporaryFiles(); }

    int Run(const std::vector<std::string>& args, std::ostream& console)
    {
        Log.Write("--- VelmoraUpdater iniciado ---");
        Log.Write("appDir=" + AppDir);
        // Nothing in a folder others can change is locked, renamed or read before it is judged.
        if (Status f = RefuseUnsafeFolder(); !f.ok())
            return RefuseFolder(f, args, console);
        if (Status f = TakeRunLock(); !f.ok()) {
            // Another run owns the folder: nothing is touched. While no installation is under
            // way the label program, which closed itself for this run, comes back.
            std::string line = f.text();
            if (m_lockBusy && !JournalPresent(AppDir))
                line += RelaunchBesideOtherRun(args);
            Log.Write(line);
            return f.code();
        }
        RemoveOldLeftovers(TemporaryFolder(), Log);
        if (Status f = ReadCommandLine(args, console); !f.ok()) {
            Log.Write(f.text());
            RelaunchAfterBadCommandLine();
            return f.code();
        }
        if (m_exeKnown)
            RestoreProbedExe(AppExe, Log);
        using Step = Status (UpdaterRun::*)();
        for (Step step : {&UpdaterRun::SendPendingReports, &UpdaterRun::RecoverEarlierInstall,
                          &UpdaterRun::RefuseOlderUpdate}) {
            if (Status f = (this->*step)(); !f.ok())
                return Fail(f);
        }
        if (package::InstalledUpdate(AppDir) == UpdateId) {
            // Installed by an earlier run whose report did not reach the vendor.
            Log.Write("Atualização " + std::to_string(UpdateId) + " já instalada; falta só marcar aplicada.");
            if (Status f = WaitForExe(); !f.ok())
                return Fail(f);
            return Finish();
        }
        for (Step step : {&UpdaterRun::MakeTemporaryNames, &UpdaterRun::Download, &UpdaterRun::MeasurePackage,
                          &UpdaterRun::MakeExtractFolder, &UpdaterRun::VerifyPackage, &UpdaterRun::Extract,
                          &UpdaterRun::WaitForExe, &UpdaterRun::Install}) {
            if (Status f = (this->*step)(); !f.ok())
                return Fail(f);
        }
        return Finish();
    }

private:
    Status TakeRunLock()
    {
        std::string err;
        RunLock::Outcome outcome = m_runLock.Take(AppDir, err);
        // The run holding the folder may be watching the program it installed, which can hand
        // over to a newer update at once: this run then waits its turn (the holder ends as
        // soon as the program does). While no installation is under way, it is refused.
        if (outcome == RunLock::Outcome::Busy && JournalPresent(AppDir)) {
            Log.Write("Aguardando a outra execução do atualizador terminar...");
            const std::uint64_t deadline = platform::TickCount64() + m_settings.waitTimeoutMs;
            std::uint64_t graceEnd = 0; // the record is gone: the holder is about to end
            while (outcome == RunLock::Outcome::Busy && platform::TickCount64() < deadline
                   && (graceEnd == 0 || platform::TickCount64() < graceEnd)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                outcome = m_runLock.Take(AppDir, err);
                if (graceEnd == 0 && !JournalPresent(AppDir))
                    graceEnd = platform::TickCount64() + 2000;
            }
        }
        switch (outcome) {
        case RunLock::Outcome::Taken:
            if (!m_runLock.Warning().empty())
                Log.Write("WARN: " + m_runLock.Warning());
            return {};
        case RunLock::Outcome::Busy:
            m_lockBusy = true;
            return Failure(ExitCode::Busy, "ERRO: outra execução do atualizador já está em andamento nesta pasta");
        case RunLock::Outcome::Failed:
            break;
        }
        return Failure(ExitCode::Busy, "ERRO: não foi possível travar a pasta do aplicativo: " + err);
    }

    std::string TemporaryFolder() const
    {
        return m_settings.tempFolder.empty() ? platform::TempFolder() : m_settings.tempFolder;
    }

    Status ReadCommandLine(const std::vector<std::string>& args, std::ostream& console)
    {
        ApiBase = GetArgValue(args, "--api");
        AppKey = GetArgValue(args, "--key");
        Tipo = GetArgValue(args, "--tipo");
        Codigo = GetArgValue(args, "--codigo");
        UrlZip = GetArgValue(args, "--url");
        const std::string sUpdateId = GetArgValue(args, "--update_id");
        // (the product table beside the updater is not read in a folder others can change)
        const std::string exeName
            = Tipo.empty() ? std::string() : GetExeByTipo(Tipo, m_unsafeFolder ? std::string() : WithSeparator(AppDir));
        AppExe = NormalizePath(WithSeparator(AppDir) + exeName);
        m_exeKnown = !exeName.empty();
        if (ApiBase.empty() || AppKey.empty() || Tipo.empty() || Codigo.empty() || UrlZip.empty()
            || sUpdateId.empty()) {
            console << kUsage << "\n";
            return Failure(ExitCode::CommandLine, "ERRO: parâmetros inválidos");
        }
        UpdateId = ParseUpdateId(sUpdateId);
        if (UpdateId < 1)
            return Failure(ExitCode::CommandLine, "ERRO: update_id inválido: " + sUpdateId);
        Log.Write("appExe=" + AppExe);
        Log.Write("updateId=" + std::to_string(UpdateId));
        Log.Write("urlZip=" + UrlZip);
        m_labelProgramClosed = true; // from here on, the label program has ended for this run
        return {};
    }

    // Nothing is done for whoever else can change the folder: with administrator rights,
    // a folder or record anyone but the administrators can change; without, a folder
    // neither root's nor this user's, or that others may write.
    Status RefuseUnsafeFolder()
    {
        const bool elevated = platform::RunsElevated();
        std::string why = elevated ? UnsafeForElevatedRun(AppDir) : "";
        if (why.empty())
            why = platform::FolderRefusalForUser(AppDir);
        if (why.empty())
            return {};
        m_unsafeFolder = true;
        return Failure(ExitCode::UnsafeFolder, elevated
                                                   ? "ERRO: execução com privilégios de administrador recusada: " + why
                                                   : "ERRO: pasta do aplicativo recusada: " + why);
    }

    // A refused folder: no lock, no probe, no record; reported, and the label program comes
    // back with its user's rights once it has ended.
    int RefuseFolder(const Status& refusal, const std::vector<std::string>& args, std::ostream& console)
    {
        if (Status f = ReadCommandLine(args, console); !f.ok()) {
            Log.Write(f.text());
            m_labelProgramClosed = m_exeKnown;
            m_reportable = false;
        }
        return Fail(refusal);
    }

    // The label program, for a run turned away by another: once it has ended, started again
    // as after a bad command line, without renaming it (the other run may be probing it).
    // What became of it, for the run's one line.
    std::string RelaunchBesideOtherRun(const std::vector<std::string>& args)
    {
        const std::string tipo = GetArgValue(args, "--tipo");
        const std::string exeName = tipo.empty() ? std::string() : GetExeByTipo(tipo, WithSeparator(AppDir));
        if (exeName.empty())
            return "";
        const std::string exe = NormalizePath(WithSeparator(AppDir) + exeName);
        if (!platform::ExistsNotFolder(exe))
            return "";
        if (!WaitForExeToEnd(exe, m_settings.waitTimeoutMs))
            return "; app ainda aberto, não relançado";
        // Meanwhile the other run may have begun installing, or ended (and started it itself).
        if (JournalPresent(AppDir))
            return "; app não relançado: instalação em andamento";
        std::string err, note;
        switch (m_runLock.Take(AppDir, err)) {
        case RunLock::Outcome::Busy:
            break;
        case RunLock::Outcome::Taken:
            m_runLock.Release();
            return "; app não relançado: a outra execução terminou";
        case RunLock::Outcome::Failed:
            return "; app não relançado: " + err;
        }
        if (!platform::StartDetached(exe, AppDir, err, note))
            return "; app não relançado: " + err;
        return "; app relançado: " + exe;
    }

    // Reports an earlier run kept because the service asked for them later go first, in
    // their order; those it still will not take (or that find no answer) stay kept.
    Status SendPendingReports()
    {
        const std::vector<package::PendingReport> pending = package::PendingReports(AppDir);
        if (pending.empty())
            return {};
        std::vector<package::PendingReport> kept;
        bool reachable = true;
        for (const package::PendingReport& report : pending) {
            if (!reachable) {
                kept.push_back(report);
                continue;
            }
            Log.Write("Reenviando relato pendente: " + report.endpoint);
            std::string resp, err;
            long status = 0;
            if (!HttpPostJson(ApiBase + report.endpoint, AppKey, report.body, resp, err, m_settings.net, &status)) {
                Log.Write("WARN: relato pendente não enviado: " + err);
                reachable = false; // the rest would wait for the same time-out
                kept.push_back(report);
            } else if (package::SendAgainLater(status)) {
                Log.Write("WARN: relato pendente recusado outra vez (HTTP " + std::to_string(status) + "): " + resp);
                kept.push_back(report);
            } else {
                Log.Write("OK relato pendente. Resp=" + resp);
            }
        }
        if (std::string err; !package::ReplacePendingReports(AppDir, kept, err))
            Log.Write("WARN: relatos pendentes não gravados: " + err);
        return {};
    }

    // An installation an earlier run left under way comes before anything else, once the
    // label program has let go of its files.
    Status RecoverEarlierInstall()
    {
        if (JournalPresent(AppDir))
            if (Status f = WaitForExe(); !f.ok())
                return f;
        std::string err, setAside;
        if (!RecoverInterruptedInstall(AppDir, Log, err, &setAside, UpdateId))
            return Failure(ExitCode::Install, "ERRO aplicando atualização: " + err);
        if (!setAside.empty())
            Report("/atualizacao_falha.php", FailureBody(Tipo, Codigo, UpdateId, ToInt(ExitCode::Record), setAside),
                   "OK falha reportada. Resp=", "WARN: Falha ao reportar falha: ", true);
        return {};
    }

    Status RefuseOlderUpdate()
    {
        const std::int64_t installed = package::InstalledUpdate(AppDir);
        if (UpdateId < installed)
            return Failure(ExitCode::Package, "ERRO assinatura: atualização " + std::to_string(UpdateId)
                                                  + " não é posterior à instalada (" + std::to_string(installed) + ")");
        return {};
    }

    // Names nobody can guess or make first: the temporary folder may be shared.
    Status MakeTemporaryNames()
    {
        const std::string tempFolder = WithSeparator(TemporaryFolder());
        const std::string stem =
            tempFolder + "velmora_update_" + std::to_string(UpdateId) + "_" + platform::RandomToken();
        ZipPath = stem + ".zip";
        ExtractDir = stem + platform::kPathSeparator;
        Log.Write("zipPath=" + ZipPath);
        Log.Write("extractDir=" + ExtractDir);
        return {};
    }

    Status Download()
    {
        Log.Write("Baixando ZIP...");
        std::string err;
        m_zipMade = true;
        if (!DownloadFile(UrlZip, ZipPath, err, m_settings.net))
            return Failure(ExitCode::Download, "ERRO download: " + err);
        return {};
    }

    Status MeasurePackage()
    {
        std::string err;
        std::int64_t size = 0;
        if (!GetFileSizeBytes(ZipPath, size, err))
            return Failure(ExitCode::Download, "ERRO lendo tamanho do ZIP: " + err);
        if (size <= 0)
            return Failure(ExitCode::Download, "ERRO: ZIP tamanho 0");
        return {};
    }

    Status MakeExtractFolder()
    {
        std::string err;
        if (!platform::CreatePrivateFolder(ExtractDir, err))
            return Failure(ExitCode::ExtractFolder, "ERRO criando extractDir: " + err);
        m_extractDirMade = true;
        return {};
    }

    // Nothing is unpacked unless the vendor signed it; an archive whose directory cannot be
    // read at all is an extraction failure (exit code 11), not a refused package.
    Status VerifyPackage()
    {
        std::string err;
        std::vector<package::ZipEntry> entries;
        if (!package::ReadZipDirectory(ZipPath, entries, err))
            return Failure(ExitCode::Extraction, "ERRO unzip: " + err);
        std::vector<package::PublicKey> keys;
        if (!package::LoadPublicKeys(platform::JoinPath(AppDir, package::kPublicKeyFile), keys, err)
            || !package::VerifyPackage(ZipPath, keys, Tipo, UpdateId, m_package, err))
            return Failure(ExitCode::Package, "ERRO assinatura: " + err);
        Log.Write("Assinatura OK.");
        return {};
    }

    Status Extract()
    {
        Log.Write("Extraindo ZIP no TEMP...");
        std::string err;
        bool forged = false;
        if (!ExtractVerified(ZipPath, m_package, ExtractDir, err, forged))
            return forged ? Failure(ExitCode::Package, "ERRO assinatura: " + err)
                          : Failure(ExitCode::Extraction, "ERRO unzip: " + err);
        return {};
    }

    Status WaitForExe()
    {
        Log.Write("Aguardando EXE liberar (app fechar de verdade)...");
        std::string err;
        if (!WaitForExeUnlock(AppExe, m_settings.waitTimeoutMs, err, Log)) {
            m_labelProgramClosed = false; // still running: nothing to start again
            return Failure(ExitCode::Wait, "ERRO: " + err);
        }
        return {};
    }

    Status Install()
    {
        Log.Write("Aplicando atualização (copiando arquivos do TEMP -> appDir)...");
        // Held back until the new program has shown it lives. A file system or memory
        // exception fails the installation like a refused copy: undone and reported.
        Status installed;
        try {
            installed = CopyExtractedToAppDir(ExtractDir, AppDir, Log, m_settings.copyRetries, m_settings.copyDelayMs,
                                              UpdateId, &m_package, &m_held);
        } catch (const std::exception& e) {
            installed = Status::Failed(e.what());
        }
        if (!installed.ok())
            return Failure(ExitCode::Install, "ERRO aplicando atualização: " + installed.text());
        m_holding = true;
        return {};
    }

    // Starts the new label program and watches it for m_settings.watchMs. "" when it is
    // still running then, or ended without an error; otherwise how it failed.
    std::string RelaunchAndWatch()
    {
        Log.Write("Relançando app...");
        platform::StartedProgram program;
        std::string refusal;
        // (the run lock stays: the installation is not finished while it is watched)
        if (!RelaunchApp(AppExe, AppDir, Log, !m_unsafeFolder, &program, &refusal))
            return "o sistema recusou iniciá-lo: " + refusal;
        int code = 0;
        switch (program.Wait(m_settings.watchMs, code)) {
        case platform::StartedProgram::State::Exited:
            if (code == 0)
                return ""; // the seller closed it
            {
                const auto value = static_cast<std::uint32_t>(code);
                std::string text = "terminou com código " + std::to_string(value);
                if (value > 255) { // a Windows exception code
                    char hex[16];
                    std::snprintf(hex, sizeof hex, " (0x%08X)", static_cast<unsigned>(value));
                    text += hex;
                }
                return text;
            }
        case platform::StartedProgram::State::Signalled:
            return "terminou pelo sinal " + std::to_string(code);
        case platform::StartedProgram::State::Running:
        case platform::StartedProgram::State::Unknown:
            break; // running, or nothing was started (no program to start)
        }
        return "";
    }

    // Puts back what the held installation replaced; a failure leaves the record for the
    // next run, which undoes it.
    void UndoHeld()
    {
        if (!m_holding)
            return;
        m_holding = false;
        Log.Write("Desfazendo a atualização " + std::to_string(UpdateId) + "...");
        std::string err;
        if (UndoInstall(AppDir, m_held, err))
            Log.Write("Atualização desfeita.");
        else
            Log.Write("ERRO desfazendo a atualização: " + err + " (o registro de instalação fica para a próxima execução)");
    }

    // checkAnswer: only an answer that took the report counts as delivered.
    void Report(const std::string& endpoint, const std::string& body, const std::string& okText,
                const std::string& warnText, bool checkAnswer = false)
    {
        std::string resp, err;
        long status = 0;
        if (!HttpPostJson(ApiBase + endpoint, AppKey, body, resp, err, m_settings.net, &status))
            Log.Write(warnText + err);
        else if (checkAnswer && !ReportAccepted(status, resp))
            Log.Write(warnText + "recusada (HTTP " + std::to_string(status) + "): " + resp);
        else
            Log.Write(okText + resp);
        // The service asked for it later: kept beside the failure count for the next run
        // (nothing is written into a folder other users can change).
        if (package::SendAgainLater(status) && !m_unsafeFolder) {
            if (std::string keepErr; package::KeepPendingReport(AppDir, {endpoint, body}, keepErr))
                Log.Write("Relato guardado para a próxima execução (HTTP " + std::to_string(status) + ").");
            else
                Log.Write("WARN: relato não guardado: " + keepErr);
        }
    }

    // The label program closed itself for this update: it comes back on every outcome.
    void Relaunch()
    {
        if (!m_labelProgramClosed)
            return;
        m_runLock.Release(); // an updater the program starts at once must find the folder free
        Log.Write("Relançando app...");
        // A program others can change never starts with administrator rights.
        RelaunchApp(AppExe, AppDir, Log, !m_unsafeFolder);
    }

    // The label program closed itself even for an offer the updater cannot read; when the
    // product names a program that is there, it comes back once it has ended.
    void RelaunchAfterBadCommandLine()
    {
        if (!m_exeKnown)
            return;
        RestoreProbedExe(AppExe, Log);
        if (!platform::ExistsNotFolder(AppExe))
            return;
        std::string err;
        m_labelProgramClosed = WaitForExeUnlock(AppExe, m_settings.waitTimeoutMs, err, Log);
        Relaunch();
    }

    void RemoveTemporaryFiles()
    {
        std::string err;
        if (m_zipMade && !platform::RemoveTree(ZipPath, err))
            Log.Write("WARN: arquivo temporário não removido: " + err);
        if (m_extractDirMade && !platform::RemoveTree(ExtractDir, err))
            Log.Write("WARN: pasta temporária não removida: " + err);
        m_zipMade = m_extractDirMade = false;
    }

    int Finish()
    {
        RemoveTemporaryFiles();
        Log.Write("Marcando atualização aplicada...");
        Report(package::kAppliedReportPath, ReportBody(Tipo, Codigo, UpdateId), "OK marcar aplicada. Resp=",
               "WARN: Falha ao marcar aplicada: ");
        if (!m_holding) {
            Relaunch();
            Log.Write("Finalizado com sucesso.");
            return ToInt(ExitCode::Done);
        }
        // A run killed while it watches leaves the update whole for the next one to keep.
        m_held.watching = true;
        if (std::string err; !WriteJournal(AppDir, m_held, err))
            Log.Write("WARN: " + err);
        if (const std::string why = RelaunchAndWatch(); !why.empty())
            return Fail(Failure(ExitCode::NewProgram, "ERRO: programa novo não iniciou: " + why));
        m_holding = false;
        Status completed;
        try {
            completed = CompleteInstall(AppDir, m_held, Log);
        } catch (const std::exception& e) {
            completed = Status::Failed(e.what());
        }
        if (!completed.ok()) {
            m_labelProgramClosed = false; // the new program runs, or its user closed it
            return Fail(Failure(ExitCode::Install, "ERRO aplicando atualização: " + completed.text()));
        }
        package::ClearFailedRuns(AppDir);
        Log.Write("Finalizado com sucesso.");
        return ToInt(ExitCode::Done);
    }

    int Fail(const Status& f)
    {
        const ExitCode code = CodeOf(f);
        Log.Write(f.text());
        RemoveTemporaryFiles();
        UndoHeld();
        std::string err;
        // (nothing more is written into a folder other users can change)
        if (code != ExitCode::UnsafeFolder
            && !package::RecordFailedRun(AppDir, UpdateId, code == ExitCode::Package, err))
            Log.Write("WARN: " + err);
        if (code == ExitCode::Wait || !m_labelProgramClosed) {
            // The program never closed; nothing else to do.
        } else if (m_unsafeFolder) {
            // (nothing in the folder is renamed, not even to probe)
            m_labelProgramClosed = WaitForExeToEnd(AppExe, m_settings.waitTimeoutMs);
        } else if (std::string waitErr; !WaitForExeUnlock(AppExe, m_settings.waitTimeoutMs, waitErr, Log)) {
            m_labelProgramClosed = false; // still running after all
        }
        if (!m_reportable) {
            Relaunch();
            return ToInt(code);
        }
        Log.Write("Reportando falha ao fornecedor...");
        Report("/atualizacao_falha.php", FailureBody(Tipo, Codigo, UpdateId, ToInt(code), f.text()),
               "OK falha reportada. Resp=", "WARN: Falha ao reportar falha: ", true);
        Relaunch();
        return ToInt(code);
    }

    const RunSettings& m_settings;
    const std::string AppDir;
    const TLog Log;
    std::string ApiBase, AppKey, Tipo, Codigo, UrlZip, AppExe, ZipPath, ExtractDir;
    std::int32_t UpdateId = 0;
    package::VerifiedPackage m_package;
    InstallJournal m_held; // an installation in place, not yet committed
    bool m_holding = false;
    bool m_labelProgramClosed = false;
    bool m_exeKnown = false; // the product code names a program
    RunLock m_runLock;
    bool m_unsafeFolder = false;
    bool m_lockBusy = false;  // another run holds the folder
    bool m_reportable = true; // the command line names where to report
    bool m_zipMade = false, m_extractDirMade = false;
};

} // namespace

int RunUpdater(const std::vector<std::string>& args, const RunSettings& settings, std::ostream& console)
{
    UpdaterRun run(settings);
    return run.Run(args, console);
}

} // namespace velmora::updater
