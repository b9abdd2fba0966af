// The applied report the label program sends for an update already installed, when the
// updater's own did not arrive (the service refused it, or it never got there): the
// updater's request and body.
#pragma once

#include "net/http_client.h"
#include "service/identity.h"

#include <cstdint>
#include <string>

namespace rotulana::service {

// Sends it and returns the line for stderr: "OK marcar aplicada. Resp=" and the answer when
// the service took it, otherwise "WARN: Falha ao marcar aplicada: " and why.
std::string ReportAppliedUpdate(const TIdentity& id, std::int32_t updateId,
                                const velmora::net::RequestOptions& options);

} // namespace rotulana::service
