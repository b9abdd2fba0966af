// The start-up sequence: update check, notice, updater launch, messages, mark read.
#include "service/startup_sequence.h"

#include "package/install_record.h"
#include "package/update_state.h"
#include "platform/path_text.h"
#include "service/applied_report.h"
#include "service/startup_budget.h"
#include "service/untApiMensagens.h"
#include "service/update_check.h"
#include "service/updater_launch.h"

#include <cstdio>

namespace rotulana::service {
namespace {

// Why a call was not made: the sequence had already waited for the vendor its whole bound.
constexpr const char* kDeadlinePassed = "prazo do início esgotado, chamada não feita";

// Notice and hand-over; true when the updater was started and the program is to end.
bool HandOver(const TIdentity& id, const TUpdateInfo& info, const std::string& appDir, TStartupUi& ui)
{
    ui.ShowMessageBox(kMessagesTitle, info.Message, 0);
    TUpdaterLaunch launch;
    using velmora::platform::kExeSuffix;
    launch.UpdaterExe = velmora::platform::JoinPath(appDir, std::string("VelmoraUpdater") + kExeSuffix);
    launch.Identity = id;
    launch.UpdateId = info.UpdateId;
    launch.ZipUrl = info.ZipUrl;
    launch.ExeName = std::string("rotulana") + kExeSuffix;
    std::string err;
    if (LaunchUpdater(launch, err))
        return true;
    ui.ShowMessageBox("Erro!", "Falha ao iniciar updater: " + err, 2);
    return false;
}

// One box with every message, then the report that they were read.
void ShowMessages(const TIdentity& id, TStartupUi& ui, TStartupBudget& budget)
{
    TMensagensAPI messages;
    std::string err = kDeadlinePassed;
    if (!budget.Run([&](const auto& options) { return FetchMessages(id, messages, err, options); })) {
        // The sequence ends here and the program goes on; the reason stays in the log.
        std::fprintf(stderr, "Resposta da API ignorada: %s\n", err.c_str());
        return;
    }
    if (messages.empty())
        return;
    std::string text;
    std::vector<std::int32_t> ids;
    ids.reserve(messages.size());
    for (const TMensagemAPI& m : messages) {
        text += "- " + m.Mensagem + "\r\n";
        ids.push_back(m.Id);
    }
    ui.ShowMessageBox(kMessagesTitle, text, 0);
    std::int32_t marked = 0;
    err = kDeadlinePassed;
    if (!budget.Run([&](const auto& options) { return MarkMessagesRead(id, ids, marked, err, options); }))
        std::fprintf(stderr, "Resposta da API ignorada: %s\n", err.c_str());
}

// The refusal of an offer no newer than the installed update; an installed offer says the same.
std::string NotNewerText(std::int64_t updateId, std::int64_t installedUpdate)
{
    return "update_id " + std::to_string(updateId) + " não é mais novo que o instalado ("
           + std::to_string(installedUpdate) + ")";
}

} // namespace

std::string RefusedOffer(const TUpdateInfo& info, std::int64_t installedUpdate)
{
    const std::string number = std::to_string(info.UpdateId);
    if (info.UpdateId < 1)
        return "update_id " + number + " abaixo de 1";
    if (info.ZipUrl.empty())
        return "zip_url vazio (update_id " + number + ")";
    if (!velmora::net::IsHttpsUrl(info.ZipUrl))
        return "zip_url não é https (update_id " + number + ")";
    if (info.UpdateId <= installedUpdate)
        return NotNewerText(info.UpdateId, installedUpdate);
    return {};
}

namespace {

// Whether offer is the update already installed, or being installed, in appDir; then it
// is not handed over (stderr says why), and for an installed one the service, still
// offering it, is told again that it was applied.
bool AlreadyInstalled(const TIdentity& id, const TUpdateInfo& offer, const std::string& appDir, TStartupBudget& budget)
{
    using velmora::package::RecordedInstall;
    const RecordedInstall recorded = velmora::package::RecordedInstallOf(appDir, offer.UpdateId);
    if (recorded == RecordedInstall::UnderWay) {
        // The run that installs it (or watches the new program) finishes or undoes it; a
        // second hand-over would only start it again.
        std::fprintf(stderr, "Atualização ignorada: update_id %d em instalação nesta pasta\n",
                     static_cast<int>(offer.UpdateId));
        return true;
    }
    std::int64_t installed = velmora::package::InstalledUpdate(appDir);
    if (recorded == RecordedInstall::Finished && offer.UpdateId > installed)
        installed = offer.UpdateId;
    if (offer.UpdateId < 1 || offer.UpdateId > installed)
        return false;
    std::fprintf(stderr, "Atualização ignorada: %s\n", NotNewerText(offer.UpdateId, installed).c_str());
    std::string line = std::string("WARN: Falha ao marcar aplicada: ") + kDeadlinePassed;
    budget.Run([&](const auto& options) {
        line = ReportAppliedUpdate(id, offer.UpdateId, options);
        return true;
    });
    std::fprintf(stderr, "%s\n", line.c_str());
    return true;
}

} // namespace

void RunStartupSequence(TIdentity& id, const std::string& apiBase, const std::string& appDir,
                        TStartupUi& ui, const velmora::net::RequestOptions& options)
{
    id.ApiBase = apiBase;
    // However many calls follow, the window waits for the vendor as long as for one.
    TStartupBudget budget(options);
    TUpdateInfo info;
    std::string err;
    if (!budget.Run([&](const auto& bounded) { return CheckUpdate(id, info, err, bounded); }))
        return;
    // An update the updater failed to install kMaxFailedRuns times is not offered again
    // (the seller would be sent round the same failure); a newer one is.
    bool offered = info.HasUpdate && !AlreadyInstalled(id, info, appDir, budget);
    if (offered) {
        const std::string refusal = RefusedOffer(info, velmora::package::InstalledUpdate(appDir));
        if (!refusal.empty()) {
            std::fprintf(stderr, "Atualização ignorada: %s\n", refusal.c_str());
            offered = false;
        }
    }
    const bool gaveUp =
        offered && velmora::package::FailedRuns(appDir, info.UpdateId) >= velmora::package::kMaxFailedRuns;
    if (offered && !gaveUp && HandOver(id, info, appDir, ui)) {
        ui.Terminate();
        return;
    }
    ShowMessages(id, ui, budget);
}

} // namespace rotulana::service
