// Removal through handles: every entry is opened as itself (a link or junction is opened,
// never what it names), checked on that handle, listed through it and deleted through it,
// never named by a path again. The calls are a seam: Windows' file handles in use, a
// recording stand-in in the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

// An entry of a folder as the listing showed it.
struct ListedEntry {
    std::string name;
    bool link = false; // a link, junction or other reparse point
};

// What an open handle says of its entry.
struct EntryState {
    bool folder = false;
    bool link = false;
    bool readOnly = false;
    std::uint64_t lastWrite = 0; // 100 ns ticks since 1601, as Windows counts file times
};

class EntryCalls {
public:
    using Handle = void*;
    virtual ~EntryCalls() = default;

    // Opens name inside the folder held by folder (null: name is a whole path) as the entry
    // itself, with the rights to list, change and delete it; null when it cannot.
    virtual Handle Open(Handle folder, const std::string& name) = 0;
    virtual bool State(Handle h, EntryState& state) = 0;
    // The folder's entries, "." and ".." left out.
    virtual bool List(Handle folder, std::vector<ListedEntry>& entries) = 0;
    // The entry's owner is this process's user (or the owner its files get).
    virtual bool OwnedByThisUser(Handle h) = 0;
    virtual bool ClearReadOnly(Handle h) = 0;
    // The entry goes when its last handle closes (a folder only when empty).
    virtual bool MarkForDeletion(Handle h) = 0;
    virtual void Close(Handle h) = 0;
    // The file time now, in the ticks of EntryState::lastWrite.
    virtual std::uint64_t Now() = 0;
    // The last failure's system text; whether it said that nothing was there.
    virtual std::string ErrorText() = 0;
    virtual bool NotFound() = 0;
};

// Removes what stands at path (a link itself, a file, or a folder with all it holds);
// true when nothing is left there. listedAsLink: what the folder's listing said of path.
bool RemoveThroughHandles(EntryCalls& calls, const std::string& path, bool listedAsLink, std::string& err);

// Removes the entries of folder whose names begin with prefix, that this user owns and that
// were last written more than ageSeconds ago; links are neither entered nor removed. done is
// told each removal (err empty) and each failure.
void RemoveOldEntries(EntryCalls& calls, const std::string& folder, const std::string& prefix, std::int64_t ageSeconds,
                      const std::function<void(const std::string& path, const std::string& err)>& done);

#ifdef _WIN32
// Windows' own: relative opens through NtCreateFile, the rest through the handle calls.
std::unique_ptr<EntryCalls> SystemEntryCalls();
#endif

} // namespace velmora::platform
