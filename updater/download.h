// Fetching the update package into a file, and measuring it.
#pragma once

#include "http_client.h"

#include <cstdint>
#include <string>

namespace velmora::updater {

struct DownloadTimeouts {
    long connectMs = 15000;
    long ioStallMs = 60000;
};

// https only (checked before any file or connection exists); redirects up to 16, https
// targets only; the body of a final 200 streamed into DestFile. DestFile must not exist:
// it is created new, never through a link.
bool DownloadFile(const std::string& URL, const std::string& DestFile, std::string& Err,
                  const DownloadTimeouts& timeouts = {});

// The file's length; "Arquivo não existe: " + path when nothing but a folder is there.
bool GetFileSizeBytes(const std::string& FN, std::int64_t& Size, std::string& Err);

// Opens path for writing, never through a link: exclusive (it must not exist yet) or
// created and emptied. Returns the descriptor, or -1 with errno set.
int OpenForWriting(const std::string& path, bool exclusive, unsigned mode);

// "Unable to create file \"path\": reason" and its siblings.
std::string FileError(const char* verb, const std::string& path, int error);

} // namespace velmora::updater
