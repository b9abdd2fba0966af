// Who else can change the application folder, judged before anything in it is opened, and
// files in it that only their owner may open.
#pragma once

#include <string>

namespace velmora::platform {

// Why a run that is not elevated must not act in folder; "" when it may. Linux: the folder
// belongs to root or to this user, and nobody else may write to it: no write for others,
// and write for its group only when the folder is this user's own (a user private group,
// as umask 002 makes). Windows: "" (such a run changes only what its user may).
std::string FolderRefusalForUser(const std::string& folder);

#ifdef _WIN32
// Leaves the open file (opened with WRITE_DAC) to this user and SYSTEM only: a protected
// access list, nothing inherited. False, with err, when it cannot be set.
bool RestrictToThisUser(void* handle, std::string& err);
#endif

} // namespace velmora::platform
