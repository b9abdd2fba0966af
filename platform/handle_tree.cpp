// RemoveThroughHandles and RemoveOldEntries over the entry calls.
#include "platform/handle_tree.h"

#include "platform/path_text.h"

namespace velmora::platform {
namespace {

using Handle = EntryCalls::Handle;

// Deeper than any package's folders go; the bound keeps the open handles few.
constexpr int kMaxDepth = 64;

class Held {
public:
    Held(EntryCalls& calls, Handle h) : calls_(calls), h_(h) {}
    ~Held()
    {
        if (h_)
            calls_.Close(h_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    EntryCalls& calls_;
    Handle h_;
};

std::string Failed(EntryCalls& calls, const std::string& path) { return path + ": " + calls.ErrorText(); }

bool RemoveHeld(EntryCalls& calls, Handle h, const EntryState& state, const std::string& path, int depth,
                std::string& err);

// Opens one listed entry of the folder held by folder and removes it.
bool RemoveChild(EntryCalls& calls, Handle folder, const ListedEntry& entry, const std::string& path, int depth,
                 std::string& err)
{
    Held child(calls, calls.Open(folder, entry.name));
    if (!child) {
        if (calls.NotFound())
            return true;
        err = Failed(calls, path);
        return false;
    }
    EntryState state;
    if (!calls.State(child.get(), state)) {
        err = Failed(calls, path);
        return false;
    }
    // The listing saw a link where the handle holds none: the system opened what the link
    // names (Wine does), or the entry was swapped since. Neither is ours to touch.
    if (entry.link && !state.link) {
        err = path + ": link que o sistema não abriu como link; deixado como está";
        return false;
    }
    return RemoveHeld(calls, child.get(), state, path, depth, err);
}

bool RemoveHeld(EntryCalls& calls, Handle h, const EntryState& state, const std::string& path, int depth,
                std::string& err)
{
    bool ok = true;
    if (state.folder && !state.link) {
        if (depth >= kMaxDepth) {
            err = path + ": pastas demais uma dentro da outra";
            return false;
        }
        std::vector<ListedEntry> entries;
        if (!calls.List(h, entries)) {
            err = Failed(calls, path);
            return false;
        }
        for (const ListedEntry& entry : entries)
            ok = RemoveChild(calls, h, entry, JoinPath(path, entry.name), depth + 1, err) && ok;
    }
    if (!ok)
        return false;
    if (state.readOnly && !calls.ClearReadOnly(h)) {
        err = Failed(calls, path);
        return false;
    }
    if (!calls.MarkForDeletion(h)) {
        err = Failed(calls, path);
        return false;
    }
    return true;
}

} // namespace

bool RemoveThroughHandles(EntryCalls& calls, const std::string& path, bool listedAsLink, std::string& err)
{
    Held h(calls, calls.Open(nullptr, path));
    if (!h) {
        if (calls.NotFound())
            return true;
        err = Failed(calls, path);
        return false;
    }
    EntryState state;
    if (!calls.State(h.get(), state)) {
        err = Failed(calls, path);
        return false;
    }
    if (listedAsLink && !state.link) {
        err = path + ": link que o sistema não abriu como link; deixado como está";
        return false;
    }
    return RemoveHeld(calls, h.get(), state, path, 0, err);
}

void RemoveOldEntries(EntryCalls& calls, const std::string& folder, const std::string& prefix, std::int64_t ageSeconds,
                      const std::function<void(const std::string& path, const std::string& err)>& done)
{
    Held dir(calls, calls.Open(nullptr, folder));
    std::vector<ListedEntry> entries;
    if (!dir || !calls.List(dir.get(), entries))
        return;
    const std::uint64_t now = calls.Now();
    const std::uint64_t age = static_cast<std::uint64_t>(ageSeconds) * 10000000u;
    for (const ListedEntry& entry : entries) {
        // Only what a run makes: its package file and its extraction folder.
        if (entry.name.rfind(prefix, 0) != 0 || entry.link)
            continue;
        Held h(calls, calls.Open(dir.get(), entry.name));
        EntryState state;
        if (!h || !calls.State(h.get(), state) || state.link)
            continue;
        // A run still going elsewhere is younger; another user's files are not ours.
        if (now < state.lastWrite + age || !calls.OwnedByThisUser(h.get()))
            continue;
        const std::string path = JoinPath(folder, entry.name);
        std::string err;
        if (RemoveHeld(calls, h.get(), state, path, 0, err))
            done(path, "");
        else
            done(path, err);
    }
}

} // namespace velmora::platform
