// libFuzzer target: what an installation keeps beside its programs, as a later run reads it.
// The same bytes are the installation record (read and checked as the recovery reads it),
// the installed update's number and the failure count, each in a folder of its own.
#include "package/update_state.h"
#include "updater/journal.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace package = velmora::package;
namespace updater = velmora::updater;

namespace {

const std::string& Folder()
{
    static const std::string folder = [] {
        char tmpl[] = "/tmp/velmora-fuzz-state.XXXXXX";
        return std::string(::mkdtemp(tmpl)) + "/";
    }();
    return folder;
}

void Put(const char* name, const std::string& bytes)
{
    std::ofstream(Folder() + name, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string err;
    updater::InstallJournal journal;
    if (updater::ParseJournal(bytes, journal, err)) {
        // What passed the check must pass it again as it would be written back.
        updater::InstallJournal again;
        if (!updater::ParseJournal(updater::JournalText(journal), again, err))
            std::abort();
    }
    Put(package::kJournalFile, bytes);
    bool present = false;
    updater::ReadJournal(Folder(), journal, present, err);
    Put(package::kInstalledFile, bytes);
    const std::int64_t installed = package::InstalledUpdate(Folder());
    Put(package::kFailuresFile, bytes);
    for (std::int64_t id : {std::int64_t{1}, std::int64_t{7}, installed})
        if (package::FailedRuns(Folder(), id) < 0)
            std::abort();
    return 0;
}
