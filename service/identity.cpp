// Installation code and configuration reading.
#include "identity.h"

#include "volume_serial.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rotulana::service {
namespace {

std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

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

TApiConfig ParseApiIni(const std::string& text)
{
    TApiConfig config;
    std::istringstream in(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
    std::string section;
    for (std::string raw; std::getline(in, raw);) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = Lower(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const auto eq = line.find('=');
        if (section != "api" || eq == std::string::npos)
            continue;
        const std::string key = Lower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (key == "base_url")
            config.BaseUrl = value;
        else if (key == "app_key")
            config.AppKey = value;
    }
    return config;
}

TApiConfig LoadApiConfig(const std::string& appDir)
{
    std::ifstream file(appDir + "/rotulana.ini", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    TApiConfig config = ParseApiIni(text.str());
    if (const char* v = std::getenv("ROTULANA_API_BASE"); v && *v)
        config.BaseUrl = v;
    if (const char* v = std::getenv("ROTULANA_APP_KEY"); v && *v)
        config.AppKey = v;
    config.BaseUrl = WithoutTrailingSlash(config.BaseUrl);
    return config;
}

} // namespace rotulana::service
