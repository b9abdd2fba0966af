// One label buffer sent to one printer as one RAW spooler job, and the status line's text
// for its outcome.
#pragma once

#include "platform/label_file.h"
#include "platform/spooler.h"

#include <cstdint>
#include <string>

namespace rotulana {

inline constexpr const char* kDocName = "Etiqueta Zebra Shopee";

// The status line for a job's outcome: the success text, or the failing step's prefix and
// the system's text.
std::string StatusTextOf(const velmora::platform::RawJobResult& result, std::uint32_t size);

// Sends the job; status receives the line for the window, jobId the spooler's number for a
// job it took (0 otherwise). True when the spooler took the whole buffer.
bool SendRawJob(velmora::platform::Spooler& spooler, const std::string& printer,
                const velmora::platform::ByteBuffer& data, std::string& status, std::uint32_t* jobId = nullptr);

} // namespace rotulana
