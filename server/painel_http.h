// The vendor's dashboard: sign-in by one-time link, a session cookie, the page and its
// forms; served on a listener of its own (HTTPS, one thread at low priority), apart from
// the API's, so that neither its requests nor its queries hold the API up.
#pragma once

#include "server/http_rules.h"
#include "server/painel_store.h"
#include "server/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::server {

inline constexpr std::int64_t kPainelLinkSeconds = 10 * 60;
inline constexpr std::int64_t kPainelSessionSeconds = 12 * 60 * 60;
inline constexpr const char* kPainelCookie = "painel_sessao";

// A new sign-in link under baseUrl (its trailing slash dropped), valid once until
// now + kPainelLinkSeconds.
std::string CreatePainelLink(PainelStore& store, const std::string& baseUrl, std::int64_t now);

struct PainelRequest {
    std::string method, target; // target: path and query, as received
    std::string host, cookie, origin, referer, secFetchSite, contentType;
    std::string body;
};

struct PainelResponse {
    int status = 200;
    std::string body; // HTML
    std::string location, setCookie;
    std::string allow; // the methods a 405 names
};

class PainelHandler {
public:
    using Clock = std::function<std::int64_t()>; // seconds since the epoch
    PainelHandler(Store& store, PainelStore& painel, Clock clock = {});
    PainelResponse Handle(const PainelRequest& request);

private:
    PainelResponse SignIn(const std::string& query);
    PainelResponse Change(const PainelRequest& request, const std::string& path, const PainelSession& session);
    // The page of the newest updates (before 0) or of those older than before, cut where
    // the session's token goes. Only the newest is kept for a second.
    std::vector<std::string> Page(std::int64_t before);
    Store& m_store;
    PainelStore& m_painel;
    Clock m_clock;
    // The page, read and drawn at most once a second: a page reloaded in a loop costs the
    // database (and the machine the API shares) one read a second. A change made here is
    // shown at once.
    std::mutex m_pageMutex;
    std::optional<std::vector<std::string>> m_page;
    std::chrono::steady_clock::time_point m_pageUntil;
};

// The API's limits and replies on each connection; fewer connections, since one vendor
// signs in.
struct PainelOptions : ConnectionLimits {
    PainelOptions()
    {
        maxConnections = 64;
        maxConnectionsPerAddress = 16;
    }
    std::string host = "127.0.0.1";
    int port = 0;
    std::string certPem, keyPem;
    std::string dbPath;
    bool sharePort = false; // as the API's listener: a new instance starts beside this one
};

class PainelService {
public:
    PainelService(Store& store, PainelOptions options);
    ~PainelService();
    bool Bind(std::string& err);
    int Port() const;
    void Start(); // on a thread of its own
    void Stop();  // and waits for it
    // Reads the certificate and key files again for new connections; false with the
    // reason when they do not load, and the pair in use stays.
    bool ReloadCertificate(std::string& err);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace velmora::server
