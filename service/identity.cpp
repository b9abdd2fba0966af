// Installation code and configuration reading.
#include "service/identity.h"

#include "platform/path_text.h"
#include "package/update_state.h"
#include "platform/volume_serial.h"

#include <cstdlib>
#include <string_view>

namespace rotulana::service {
namespace {

using velmora::platform::AsciiLower;
using velmora::platform::Trim;


// The base URL carries no trailing slash: endpoint paths are appended to it.
std::string WithoutTrailingSlash(std::string url)
{
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

} // namespace

std::string InstallationCodeFromSerial(std::uint32_t serial) { return std::to_string(serial); }

std::string GetInstallationCode()
{
    std::uint32_t serial = 0;
    if (!velmora::platform::GetSystemVolumeSerial(serial))
        return "";
    return InstallationCodeFromSerial(serial);
}

std::optional<std::string> IniValue(const std::string& text, std::string_view section, std::string_view key)
{
    std::optional<std::string> found;
    std::string_view rest(text);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    std::string current;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string line = Trim(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            current = AsciiLower(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const auto eq = line.find('=');
        if (current != section || eq == std::string::npos || AsciiLower(Trim(line.substr(0, eq))) != key)
            continue;
        std::string value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        found = std::move(value);
    }
    return found;
}

TApiConfig ParseApiIni(const std::string& text)
{
    TApiConfig config;
    config.BaseUrl = IniValue(text, "api", "base_url").value_or("");
    config.AppKey = IniValue(text, "api", "app_key").value_or("");
    return config;
}

TApiConfig LoadApiConfig(const std::string& appDir)
{
    // Opened by its UTF-8 name (the wide calls on Windows): user folders such as
    // C:\Users\Usuário must find it. An unreadable file is no settings.
    std::string text;
    if (!velmora::package::ReadWholeFile(velmora::platform::JoinPath(appDir, "rotulana.ini"), text))
        text.clear();
    TApiConfig config = ParseApiIni(text);
    if (const char* v = std::getenv("ROTULANA_API_BASE"); v && *v)
        config.BaseUrl = v;
    if (const char* v = std::getenv("ROTULANA_APP_KEY"); v && *v)
        config.AppKey = v;
    config.BaseUrl = WithoutTrailingSlash(config.BaseUrl);
    return config;
}

} // namespace rotulana::service
