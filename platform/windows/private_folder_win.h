// The access list of the run's own folders on Windows.
#pragma once

#include <string>

namespace velmora::platform {

// The security descriptor (SDDL) a private folder is made with: protected, so nothing of
// the parent's list is inherited (TEMP's list lets the same administrator's unelevated
// processes write), full control for SYSTEM and the administrators, passed on to what is
// made inside. An elevated run keeps its user out and gives the folder to the
// administrators: the user's unelevated processes carry the same user SID. An unelevated
// run is its user, who must be able to write the folder.
std::wstring PrivateFolderSddl(bool elevated, const std::wstring& userSid);

} // namespace velmora::platform
