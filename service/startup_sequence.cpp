// The start-up sequence: update check, notice, updater launch, messages, mark read.
#include "startup_sequence.h"

#include "untApiMensagens.h"
#include "update_check.h"
#include "updater_launch.h"

namespace rotulana::service {

void RunStartupSequence(TIdentity& id, const std::string& apiBase, const std::string& appDir,
                        TStartupUi& ui, const velmora::net::RequestOptions& options)
{
    id.ApiBase = apiBase;
    TUpdateInfo info;
    std::string err;
    if (!CheckUpdate(id.ApiBase, id.AppKey, id.Tipo, id.Codigo, info, err, options))
        return;

    if (info.HasUpdate) {
        ui.ShowMessageBox(kMessagesTitle, info.Message, 0);
        std::string dir = appDir;
        if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
            dir += '/';
        const std::string updater = dir + "VelmoraUpdater" + kExeSuffix;
        if (LaunchUpdater(updater, id.Tipo, id.Codigo, info.UpdateId, info.ZipUrl, id.ApiBase, id.AppKey,
                          std::string("rotulana") + kExeSuffix, err)) {
            ui.Terminate();
            return;
        }
        ui.ShowMessageBox("Erro!", "Falha ao iniciar updater: " + err, 2);
    }

    TMensagensAPI messages;
    std::string msgErr;
    if (!FetchMessages(id.ApiBase, id.AppKey, id.Tipo, id.Codigo, messages, msgErr, options))
        return;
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
    MarkMessagesRead(id.ApiBase, id.AppKey, id.Tipo, id.Codigo, ids, marked, msgErr, options);
}

} // namespace rotulana::service
