// The installation's identity and the label program's vendor settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rotulana::service {

inline constexpr const char* kTipo = "ETQ_ROTULANA";

// The four program-wide values that every vendor request carries.
struct TIdentity {
    std::string AppKey;  // never shown, never logged
    std::string Tipo;
    std::string Codigo;
    std::string ApiBase;
};

// The serial number of the system volume as unsigned decimal text; empty on failure.
std::string GetInstallationCode();
std::string InstallationCodeFromSerial(std::uint32_t serial);

struct TApiConfig {
    std::string BaseUrl;
    std::string AppKey;
};

// rotulana.ini beside the executable, section [api], keys base_url and app_key; the
// environment variables ROTULANA_API_BASE and ROTULANA_APP_KEY override them.
TApiConfig LoadApiConfig(const std::string& appDir);
// The [api] values of an INI text (a UTF-8 byte-order mark is skipped; lines starting
// with ; or # are comments; values are taken whole, commas and semicolons included).
TApiConfig ParseApiIni(const std::string& text);
// The value of key in [section] of an INI text, by the rules above (names in any case,
// surrounding quotes dropped, the last one given wins); nullopt when absent.
std::optional<std::string> IniValue(const std::string& text, std::string_view section, std::string_view key);

} // namespace rotulana::service
