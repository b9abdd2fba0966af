// The vendor API's request handling, apart from the HTTP server: one call per request.
#pragma once

#include "server/metrics.h"
#include "server/rate_limit.h"
#include "server/store.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::server {

struct ApiResponse {
    int status = 200;
    std::string body;   // JSON
    int retryAfter = 0; // seconds, for a "Retry-After" header when above 0
};

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Ids in one mark-read request: far above the unread messages of any installation, and
// it bounds how long one request holds the write lock.
inline constexpr std::size_t kMaxIdsPerRequest = 1000;

// What one key holder can make the service write. Writes are the three reports (read
// marks, applied, failed); every request counts towards a new installation.
struct ApiLimits {
    // Per key and network (NetworkOfAddress): many addresses of one network cannot use up
    // what the key's sellers elsewhere may write.
    int writesPerMinutePerKey = 6000;
    int writesPerMinutePerAddress = 120;
    int newInstallationsPerHourPerAddress = 100;
    // Installations of one network counted per update toward its automatic pause: a shop's
    // few PCs count whole, while a handful of addresses decides little.
    int countedReportsPerNetwork = 3;
    // Writes are refused (507) while the database's folder has less free space than this.
    std::uint64_t minFreeBytes = std::uint64_t{100} << 20;
};

// The codes a client may use, and the admin commands too.
bool IsTipo(const std::string& tipo);       // 1 to 64 of A-Z, 0-9 and '_'
bool IsCodigo(const std::string& codigo);   // 1 to 20 decimal digits

class Api {
public:
    // packageUrl: where a mirror serves the package folder ("" when this service does);
    // zip_url is it followed by the package's file name.
    Api(Store& store, std::string publicUrl, ApiLimits limits = {}, std::string packageUrl = "");

    // key: the value of the key header ("" when absent). Paths are the endpoint paths
    // ("/atualizacao.php" ...), as the server received them. address: the client's IP
    // address, for its limits.
    ApiResponse Handle(const std::string& method, const std::string& path, const std::string& key,
                       const std::string& body, const std::string& address);
    // The same answer when it needs nothing but what is in memory (refusals, a known key's
    // update check answered from the cache); nullopt when Handle must ask the database.
    std::optional<ApiResponse> HandleFromMemory(const std::string& method, const std::string& path,
                                                const std::string& key, const std::string& body,
                                                const std::string& address);

    static bool IsEndpoint(const std::string& path);
    // Refusals by limit are counted there from now on (nullptr: not counted).
    void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }
    // The package path for an update's stored file, as zip_url ends.
    static std::string PackagePath(const std::string& packageName) { return "/pacotes/" + packageName; }

private:
    std::optional<ApiResponse> Answer(const std::string& method, const std::string& path, const std::string& key,
                                      const std::string& body, const std::string& address, bool mayUseDatabase);
    // 429 or 507 when this request may not go on, nullopt when it may.
    std::optional<ApiResponse> Admit(const std::string& path, const std::string& key, std::int64_t product,
                                     const std::string& codigo, const std::string& address);

    Store& m_store;
    std::string m_packageBase; // what zip_url starts with
    ApiLimits m_limits;
    TokenBuckets m_writesPerKey, m_writesPerAddress, m_newInstallations;
    ServiceMetrics* m_metrics = nullptr;
    void Count(RateLimit which)
    {
        if (m_metrics)
            m_metrics->RateLimited(which);
    }
};

} // namespace velmora::server
