// RecordedInstallOf.
#include "package/install_record.h"

#include "package/update_state.h"
#include "platform/file_ops.h"

#include <nlohmann/json.hpp>

namespace velmora::package {

RecordedInstall RecordedInstallOf(const std::string& appDir, std::int64_t updateId)
{
    // Read through the folder: a link or a FIFO planted as the record is no record.
    platform::FolderHandle app;
    std::string text;
    if (!app.Open(appDir) || !app.ReadSmall(kJournalFile, 8u << 20, text))
        return RecordedInstall::None;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return RecordedInstall::None;
    const auto id = json.find("update_id");
    const auto state = json.find("estado");
    if (id == json.end() || !id->is_number_integer() || id->get<std::int64_t>() != updateId || state == json.end()
        || !state->is_string())
        return RecordedInstall::None;
    if (state->get<std::string>() == "concluido")
        return RecordedInstall::Finished;
    // A record left to list only files set aside by an undo installs nothing.
    auto lists = [&json](const char* key) {
        const auto member = json.find(key);
        return member != json.end() && member->is_array() && !member->empty();
    };
    return lists("arquivos") || lists("pastas_novas") ? RecordedInstall::UnderWay : RecordedInstall::None;
}

} // namespace velmora::package
