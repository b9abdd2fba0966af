// LaunchUpdater and its command line.
#include "service/updater_launch.h"

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace rotulana::service {

std::string QuoteArg(const std::string& value) { return "\"" + value + "\""; }

std::vector<velmora::platform::ProgramArgument> UpdaterArguments(const TUpdaterLaunch& launch)
{
    const TIdentity& id = launch.Identity;
    return {"--api=" + id.ApiBase,
            "--key=" + id.AppKey,
            "--tipo=" + id.Tipo,
            "--codigo=" + id.Codigo,
            {"--update_id=" + std::to_string(launch.UpdateId), true}, // the number alone goes unquoted
            "--url=" + launch.ZipUrl,
            "--exe=" + launch.ExeName};
}

bool LaunchUpdater(const TUpdaterLaunch& launch, std::string& err)
{
    err.clear();
    if (!velmora::platform::ExistsNotFolder(launch.UpdaterExe)) {
        err = "Updater não encontrado: " + launch.UpdaterExe;
        return false;
    }
    std::string reason;
    // The shell and the updater read the path with the system's own separators.
    const std::string updaterExe = velmora::platform::NativeSeparators(launch.UpdaterExe);
    if (velmora::platform::StartElevated(updaterExe, UpdaterArguments(launch), velmora::platform::FolderOf(updaterExe),
                                         reason))
        return true;
    err = "Falha ao iniciar updater (UAC). Código: " + reason;
    return false;
}

} // namespace rotulana::service
