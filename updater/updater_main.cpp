// The main sequence of the updater.
#include "updater_main.h"

#include "command_line.h"
#include "file_ops.h"
#include "install.h"
#include "log.h"
#include "path_text.h"
#include "utf8_path.h"
#include "package_rules.h"
#include "update_state.h"
#include "report.h"
#include "wait_unlock.h"
#include "zip_reader.h"

#include <ostream>

namespace velmora::updater {
using namespace velmora::package;
namespace {

std::string WithSeparator(std::string dir)
{
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\'))
        dir += platform::kPathSeparator;
    return dir;
}

} // namespace

int RunUpdater(const std::vector<std::string>& args, const RunSettings& settings, std::ostream& console)
{
    const std::string ApiBase = GetArgValue(args, "--api");
    const std::string AppKey = GetArgValue(args, "--key");
    const std::string Tipo = GetArgValue(args, "--tipo");
    const std::string Codigo = GetArgValue(args, "--codigo");
    const std::string UrlZip = GetArgValue(args, "--url");
    const std::string sUpdateId = GetArgValue(args, "--update_id");

    const std::string exePath = settings.ownExePath;
    const std::string AppDir = exePath.substr(0, exePath.find_last_of("/\\") + 1);
    const TLog Log(WithSeparator(AppDir) + "velmoraupdater.log");
    Log.Write("--- VelmoraUpdater iniciado ---");
    Log.Write("appDir=" + AppDir);

    if (ApiBase.empty() || AppKey.empty() || Tipo.empty() || Codigo.empty() || UrlZip.empty() || sUpdateId.empty()) {
        Log.Write("ERRO: parâmetros inválidos");
        console << kUsage << "\n";
        return 2;
    }
    const std::int32_t UpdateId = ParseUpdateId(sUpdateId);
    if (UpdateId < 1) {
        Log.Write("ERRO: update_id inválido: " + sUpdateId);
        return 2;
    }
    const std::string AppExe = NormalizePath(WithSeparator(AppDir) + GetExeByTipo(Tipo, WithSeparator(AppDir)));
    Log.Write("appExe=" + AppExe);
    Log.Write("updateId=" + std::to_string(UpdateId));
    Log.Write("urlZip=" + UrlZip);

    const std::string T = WithSeparator(settings.tempFolder.empty() ? platform::TempFolder() : settings.tempFolder);
    const std::string ZipPath = T + "velmora_update_" + std::to_string(UpdateId) + ".zip";
    const std::string ExtractDir = T + "velmora_update_" + std::to_string(UpdateId) + platform::kPathSeparator;
    Log.Write("zipPath=" + ZipPath);
    Log.Write("extractDir=" + ExtractDir);

    std::string Err;
    Log.Write("Baixando ZIP...");
    // Leftovers of the same names may come from anyone who can write the temporary folder:
    // they go first, and both names are then created new.
    if (!platform::RemoveWithoutFollowing(ZipPath, Err) || !DownloadFile(UrlZip, ZipPath, Err, settings.net)) {
        Log.Write("ERRO download: " + Err);
        return 10;
    }
    std::int64_t SizeZip = 0;
    if (!GetFileSizeBytes(ZipPath, SizeZip, Err)) {
        Log.Write("ERRO lendo tamanho do ZIP: " + Err);
        return 10;
    }
    if (SizeZip <= 0) {
        Log.Write("ERRO: ZIP tamanho 0");
        return 10;
    }
    if (!SafeForceDirectories(T, Err) || !platform::RemoveWithoutFollowing(ExtractDir, Err)
        || !platform::CreatePrivateFolder(ExtractDir, Err)) {
        Log.Write("ERRO criando extractDir: " + Err);
        return 12;
    }
    // Nothing reaches the application folder unless the vendor signed it.
    std::vector<PublicKey> keys;
    VerifiedPackage verified;
    if (!LoadPublicKeys(platform::JoinPath(AppDir, kPublicKeyFile), keys, Err)
        || !VerifyPackage(ZipPath, keys, Tipo, UpdateId, verified, Err)) {
        Log.Write("ERRO assinatura: " + Err);
        return 13;
    }
    Log.Write("Assinatura OK.");
    Log.Write("Extraindo ZIP no TEMP...");
    if (!UnzipToDir(ZipPath, ExtractDir, Err)) {
        Log.Write("ERRO unzip: " + Err);
        return 11;
    }
    platform::RemoveFile(platform::JoinPath(ExtractDir, kManifestName));
    platform::RemoveFile(platform::JoinPath(ExtractDir, kSignatureName));
    Log.Write("Aguardando EXE liberar (app fechar de verdade)...");
    if (!WaitForExeUnlock(AppExe, settings.waitTimeoutMs, Err, Log)) {
        Log.Write("ERRO: " + Err);
        return 20;
    }
    Log.Write("Aplicando atualização (copiando arquivos do TEMP -> appDir)...");
    try {
        CopyExtractedToAppDir(ExtractDir, AppDir, Log, settings.copyRetries, settings.copyDelayMs);
    } catch (const std::exception& e) {
        Log.Write(std::string("ERRO aplicando atualização: ") + e.what());
        return 21;
    }
    if (!RecordInstalledUpdate(AppDir, UpdateId, Err))
        Log.Write("WARN: " + Err);
    const std::string Body = ReportBody(Tipo, Codigo, UpdateId);
    Log.Write("Marcando atualização aplicada...");
    std::string Resp;
    if (HttpPostJson(ApiBase + "/atualizacao_marcar.php", AppKey, Body, Resp, Err, settings.net))
        Log.Write("OK marcar aplicada. Resp=" + Resp);
    else
        Log.Write("WARN: Falha ao marcar aplicada: " + Err);
    Log.Write("Relançando app...");
    RelaunchApp(AppExe, AppDir, Log);
    Log.Write("Finalizado com sucesso.");
    return 0;
}

} // namespace velmora::updater
