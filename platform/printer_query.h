// Asking a network printer about itself on a connection of the program's own, with one
// deadline for the connect, the query and the answer.
#pragma once

#include "platform/printer_status.h"

#include <chrono>
#include <functional>
#include <string_view>

namespace velmora::platform {

// Connects to the printer, writes query and hands what comes back to answers until
// enough(answers) holds, the printer closes, the answers are spoiled or the deadline passes.
// False when no connection was made or the query could not be written.
bool AskPrinter(const RawSocket& where, std::string_view query, std::chrono::milliseconds deadline,
                StatusAnswers& answers, const std::function<bool(const StatusAnswers&)>& enough);

} // namespace velmora::platform
