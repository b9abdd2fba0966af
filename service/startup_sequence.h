// What the label program does with its vendor when its window is first shown: the
// update check and hand-over, or the vendor's messages.
#pragma once

#include "net/http_client.h"
#include "service/identity.h"
#include "service/update_check.h"

#include <cstdint>
#include <string>

namespace rotulana::service {

// The window's side of the sequence.
class TStartupUi {
public:
    virtual ~TStartupUi() = default;
    virtual void ShowMessageBox(const std::string& title, const std::string& text, int kind) = 0;
    virtual void Terminate() = 0; // ask the program to end once the sequence returns
};

inline constexpr const char* kMessagesTitle = "\xF0\x9F\x93\xA9 Mensagens"; // U+1F4E9

// Why an offer is not handed over to the updater; empty when it is. One the updater would
// refuse (a number below 1, a package URL that is empty or not https) would close the
// program for nothing, and one not newer than installedUpdate (the applied report of an
// installed update got lost) would hand over at every start.
std::string RefusedOffer(const TUpdateInfo& info, std::int64_t installedUpdate);

// Sets identity.ApiBase from apiBase, then runs the steps. appDir: the folder of the
// running executable, where the updater lies and counts its failed runs: an update that
// failed package::kMaxFailedRuns times is neither announced nor handed over (the messages
// follow), until a newer one is published; a refused offer (RefusedOffer, against the
// update installed in appDir) counts as no update and leaves a line on stderr. So does an
// offer an installation record in appDir is still installing or watching; one already
// installed is reported applied again (the updater's report got lost), logged on stderr.
// All calls share one deadline, the bound of one call (options' connect plus read
// time-out); a call left when it has passed is not made and fails as if made. A failed
// step ends the sequence where it happened; nothing escapes it.
void RunStartupSequence(TIdentity& identity, const std::string& apiBase, const std::string& appDir,
                        TStartupUi& ui, const velmora::net::RequestOptions& options = {});

} // namespace rotulana::service
