// The vendor API's request handling, apart from the HTTP server: one call per request.
#pragma once

#include "store.h"

#include <optional>
#include <string>

namespace velmora::server {

struct ApiResponse {
    int status = 200;
    std::string body; // JSON
};

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

class Api {
public:
    Api(Store& store, std::string publicUrl);

    // key: the value of the key header ("" when absent). Paths are the endpoint paths
    // ("/atualizacao.php" ...), as the server received them.
    ApiResponse Handle(const std::string& method, const std::string& path, const std::string& key,
                       const std::string& body);
    // The same answer when it needs nothing but what is in memory (refusals, a known key's
    // update check answered from the cache); nullopt when Handle must ask the database.
    std::optional<ApiResponse> HandleFromMemory(const std::string& method, const std::string& path,
                                                const std::string& key, const std::string& body);

    static bool IsEndpoint(const std::string& path);
    // The package path for an update's stored file, as zip_url ends.
    static std::string PackagePath(const std::string& packageName) { return "/pacotes/" + packageName; }

private:
    std::optional<ApiResponse> Answer(const std::string& method, const std::string& path, const std::string& key,
                                      const std::string& body, bool mayUseDatabase);

    Store& m_store;
    std::string m_publicUrl;
};

} // namespace velmora::server
