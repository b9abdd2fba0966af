// Fetching the update package into a file, and measuring it.
#pragma once

#include "net/http_client.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

// The updater's HTTP settings: 15 s to connect, 60 s of silence at most, 16 redirects, and
// an hour for a whole exchange, so a body that drips or never ends cannot hold the run.
inline net::RequestOptions UpdaterRequestOptions()
{
    net::RequestOptions options;
    options.connectTimeoutMs = 15000;
    options.readTimeoutMs = 60000;
    options.maxRedirects = 16;
    options.totalTimeoutMs = 60L * 60 * 1000;
    return options;
}

// https only (checked before any file or connection exists); redirects up to 16, https
// targets only; the body of a final 200 streamed into DestFile. DestFile must not exist:
// it is created new, never through a link.
bool DownloadFile(const std::string& URL, const std::string& DestFile, std::string& Err,
                  const net::RequestOptions& options = UpdaterRequestOptions());

// The file's length; "Arquivo não existe: " + path when nothing but a folder is there.
bool GetFileSizeBytes(const std::string& FN, std::int64_t& Size, std::string& Err);

} // namespace velmora::updater
