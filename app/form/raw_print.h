// One label buffer sent to one printer as one RAW spooler job.
#pragma once

#include "label_file.h"
#include "spooler.h"

#include <string>

namespace rotulana {

inline constexpr const char* kDocName = "Etiqueta Zebra Shopee";
inline constexpr const char* kDataType = "RAW";

// Runs the job steps and their clean-ups; status receives the line for the window.
// True when the spooler took the whole buffer.
bool SendRawJob(velmora::platform::Spooler& spooler, const std::string& printer,
                const velmora::platform::ByteBuffer& data, std::string& status);

} // namespace rotulana
