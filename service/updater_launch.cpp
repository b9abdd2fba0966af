// LaunchUpdater and its command line.
#include "updater_launch.h"

#include "label_file.h"
#include "process.h"

namespace rotulana::service {
namespace {

const char* const kNames[] = {"--api=", "--key=", "--tipo=", "--codigo=", "--update_id=", "--url=", "--exe="};
constexpr int kUpdateIdArg = 4;

std::string FolderOf(const std::string& path)
{
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

} // namespace

std::string QuoteArg(const std::string& value) { return "\"" + value + "\""; }

std::vector<std::string> UpdaterArguments(const std::string& apiBase, const std::string& appKey,
                                          const std::string& tipo, const std::string& codigo,
                                          std::int32_t updateId, const std::string& zipUrl,
                                          const std::string& exeName)
{
    const std::string values[] = {apiBase, appKey, tipo, codigo, std::to_string(updateId), zipUrl, exeName};
    std::vector<std::string> args;
    for (int i = 0; i < 7; ++i)
        args.push_back(kNames[i] + values[i]);
    return args;
}

std::string UpdaterParameterText(const std::vector<std::string>& args)
{
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto eq = args[i].find('=') + 1;
        const std::string value = args[i].substr(eq);
        text += (i ? " " : "") + args[i].substr(0, eq)
                + (static_cast<int>(i) == kUpdateIdArg ? value : QuoteArg(value));
    }
    return text;
}

bool LaunchUpdater(const std::string& updaterExe, const std::string& tipo, const std::string& codigo,
                   std::int32_t updateId, const std::string& zipUrl, const std::string& apiBase,
                   const std::string& appKey, const std::string& exeName, std::string& err)
{
    err.clear();
    if (!velmora::platform::LabelFileExists(updaterExe)) {
        err = "Updater não encontrado: " + updaterExe;
        return false;
    }
    velmora::platform::ElevatedStart start;
    start.file = updaterExe;
    start.workDir = FolderOf(updaterExe);
    start.args = UpdaterArguments(apiBase, appKey, tipo, codigo, updateId, zipUrl, exeName);
#ifdef _WIN32
    // One command text: a double quote in a value would end its argument early and could
    // add arguments of its own.
    for (std::size_t i = 0; i < start.args.size(); ++i) {
        if (start.args[i].find('"') != std::string::npos) {
            const std::string name = start.args[i].substr(0, start.args[i].find('='));
            err = "Valor inválido para o updater: " + name + " contém aspas.";
            return false;
        }
    }
    start.parameters = UpdaterParameterText(start.args);
#endif
    const unsigned code = velmora::platform::StartElevated(start);
    if (code > 32)
        return true;
    err = "Falha ao iniciar updater (UAC). Código: " + std::to_string(code);
    return false;
}

} // namespace rotulana::service
