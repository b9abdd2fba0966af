// Removal through handles, against a recording stand-in of Windows' handle calls: which
// entry is opened relative to which handle, checked, listed and deleted, in what order; a
// junction (planted, or swapped in after the listing) is deleted as itself and never
// entered; a system that opens what a link names (Wine) gets nothing deleted.
#include "platform/handle_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace velmora::platform;

namespace {

struct Node {
    std::string path;
    bool folder = false;
    bool readOnly = false;
    bool ours = true;
    bool refusesDeletion = false; // held open by another program
    std::uint64_t lastWrite = 0;
    Node* target = nullptr;                               // a junction: what it names
    std::map<std::string, std::unique_ptr<Node>> entries; // a folder's
    Node* parent = nullptr;
    bool deletePending = false;
    int handles = 0;
};

constexpr std::uint64_t kDay = 24ull * 3600 * 10000000;
constexpr std::uint64_t kNow = 400 * kDay;

// A file system of a few nodes, with handles as Windows gives them: a junction opened as
// itself, unless opensThroughLinks (Wine), which opens what it names.
class RecordingCalls final : public EntryCalls {
public:
    RecordingCalls()
    {
        root.path = "";
        root.folder = true;
    }

    Node& Add(const std::string& path, bool folder, std::uint64_t lastWrite = 0)
    {
        Node* at = &root;
        std::string rest = path;
        for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1))
            at = at->entries.at(rest.substr(0, slash)).get();
        auto node = std::make_unique<Node>();
        node->path = path;
        node->folder = folder;
        node->lastWrite = lastWrite;
        node->parent = at;
        Node& made = *node;
        at->entries[rest] = std::move(node);
        return made;
    }
    Node& Junction(const std::string& path, Node& target)
    {
        Node& j = Add(path, true);
        j.target = &target;
        return j;
    }
    bool Exists(const std::string& path) const { return Find(path) != nullptr; }

    Handle Open(Handle folder, const std::string& name) override
    {
        Node* node = nullptr;
        if (folder) {
            Node* dir = Held(folder);
            calls.push_back("open " + name + " in " + dir->path);
            if (beforeOpen)
                beforeOpen(*dir, name);
            auto it = dir->entries.find(name);
            node = it == dir->entries.end() ? nullptr : it->second.get();
        } else {
            calls.push_back("open path " + name);
            node = Find(name);
        }
        if (!node) {
            notFound = true;
            return nullptr;
        }
        if (node->target && opensThroughLinks)
            node = node->target;
        ++node->handles;
        ++openHandles;
        handles[++lastHandle] = node;
        return reinterpret_cast<Handle>(lastHandle);
    }
    bool State(Handle h, EntryState& state) override
    {
        Node* n = Held(h);
        calls.push_back("state " + n->path);
        state.folder = n->folder;
        state.link = n->target != nullptr;
        state.readOnly = n->readOnly;
        state.lastWrite = n->lastWrite;
        return true;
    }
    bool List(Handle h, std::vector<ListedEntry>& entries) override
    {
        Node* n = Held(h);
        calls.push_back("list " + n->path);
        entries.clear();
        for (auto& [name, child] : n->entries)
            entries.push_back({name, child->target != nullptr});
        if (afterList)
            afterList(*n);
        return true;
    }
    bool OwnedByThisUser(Handle h) override { return Held(h)->ours; }
    bool ClearReadOnly(Handle h) override
    {
        calls.push_back("writable " + Held(h)->path);
        Held(h)->readOnly = false;
        return true;
    }
    bool MarkForDeletion(Handle h) override
    {
        Node* n = Held(h);
        calls.push_back("delete " + n->path);
        notFound = false;
        if (n->readOnly || n->refusesDeletion || (n->folder && !n->target && !n->entries.empty()))
            return false;
        n->deletePending = true;
        return true;
    }
    void Close(Handle h) override
    {
        Node* n = Held(h);
        calls.push_back("close " + n->path);
        handles.erase(reinterpret_cast<std::uintptr_t>(h));
        --openHandles;
        if (--n->handles == 0 && n->deletePending) {
            Node* parent = n->parent;
            for (auto it = parent->entries.begin(); it != parent->entries.end(); ++it)
                if (it->second.get() == n) {
                    parent->entries.erase(it);
                    break;
                }
        }
    }
    std::uint64_t Now() override { return kNow; }
    std::string ErrorText() override { return notFound ? "não encontrado" : "acesso negado"; }
    bool NotFound() override { return notFound; }

    std::vector<std::string> calls;
    int openHandles = 0;
    bool opensThroughLinks = false;
    std::function<void(Node& folder, const std::string& name)> beforeOpen;
    std::function<void(Node& folder)> afterList;
    Node root;

private:
    Node* Held(Handle h) { return handles.at(reinterpret_cast<std::uintptr_t>(h)); }
    const Node* Find(const std::string& path) const
    {
        const Node* at = &root;
        std::string rest = path;
        for (;;) {
            const std::size_t slash = rest.find('/');
            auto it = at->entries.find(rest.substr(0, slash));
            if (it == at->entries.end())
                return nullptr;
            at = it->second.get();
            if (slash == std::string::npos)
                return at;
            rest = rest.substr(slash + 1);
        }
    }
    Node* Find(const std::string& path) { return const_cast<Node*>(std::as_const(*this).Find(path)); }

    std::map<std::uintptr_t, Node*> handles;
    std::uintptr_t lastHandle = 0;
    bool notFound = false;
};

} // namespace

// A folder with a read-only file, a subfolder and a junction to a folder outside: each
// entry is opened relative to its folder's handle, checked on its own handle, a folder is
// listed through its handle, and everything is deleted through the handle that was checked,
// innermost first. The junction goes as itself; nothing of what it names is opened.
TEST(RemoveThroughHandles, EntersFoldersOnlyAndDeletesThroughTheCheckedHandle)
{
    RecordingCalls fs;
    fs.Add("fora", true);
    fs.Add("fora/importante.txt", false);
    fs.Add("x", true);
    fs.Add("x/a.txt", false).readOnly = true;
    fs.Junction("x/link", *fs.root.entries.at("fora"));
    fs.Add("x/sub", true);
    fs.Add("x/sub/b.txt", false);

    std::string err;
    EXPECT_TRUE(RemoveThroughHandles(fs, "x", false, err)) << err;
    const std::vector<std::string> expected{
        "open path x",
        "state x",
        "list x",
        "open a.txt in x",
        "state x/a.txt",
        "writable x/a.txt",
        "delete x/a.txt",
        "close x/a.txt",
        "open link in x",
        "state x/link",
        "delete x/link",
        "close x/link",
        "open sub in x",
        "state x/sub",
        "list x/sub",
        "open b.txt in x/sub",
        "state x/sub/b.txt",
        "delete x/sub/b.txt",
        "close x/sub/b.txt",
        "delete x/sub",
        "close x/sub",
        "delete x",
        "close x",
    };
    EXPECT_EQ(fs.calls, expected);
    EXPECT_FALSE(fs.Exists("x"));
    EXPECT_TRUE(fs.Exists("fora/importante.txt"));
    EXPECT_EQ(fs.openHandles, 0);

    fs.calls.clear();
    EXPECT_TRUE(RemoveThroughHandles(fs, "x", false, err)) << "nothing there is success";
    EXPECT_EQ(fs.calls, std::vector<std::string>{"open path x"});
}

// What the listing said and what the handle says disagree: the handle decides what is
// entered, and a disagreement never leads into a folder that is not the run's own.
TEST(RemoveThroughHandles, AJunctionIsNeverEnteredWhateverTheListingSaid)
{
    struct Case {
        const char* name;
        bool opensThroughLinks;
        bool swapAfterListing;
        bool removed;
        std::vector<std::string> subCalls; // the calls on "x/sub" and below
    } cases[] = {
        // The listing saw a folder; a junction took its place before the open.
        {"junction swapped in after the listing",
         false,
         true,
         true,
         {"open sub in x", "state x/sub", "delete x/sub", "close x/sub"}},
        // Wine opens what a link names: the handle holds no link, so nothing is done.
        {"a system that opens what the link names", true, false, false, {"open sub in x", "state fora", "close fora"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCalls fs;
        fs.opensThroughLinks = c.opensThroughLinks;
        Node& outside = fs.Add("fora", true);
        fs.Add("fora/importante.txt", false);
        fs.Add("x", true);
        if (c.swapAfterListing) {
            fs.Add("x/sub", true);
            fs.afterList = [&](Node& folder) {
                if (folder.path != "x")
                    return;
                folder.entries.erase("sub");
                fs.Junction("x/sub", outside);
            };
        } else {
            fs.Junction("x/sub", outside);
        }
        std::string err;
        EXPECT_EQ(RemoveThroughHandles(fs, "x", false, err), c.removed) << err;
        std::vector<std::string> subCalls;
        for (const std::string& call : fs.calls)
            if (call.find("sub") != std::string::npos || call.find("fora") != std::string::npos)
                subCalls.push_back(call);
        EXPECT_EQ(subCalls, c.subCalls);
        EXPECT_TRUE(fs.Exists("fora/importante.txt"));
        EXPECT_EQ(fs.Exists("x"), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(err, "x/sub: link que o sistema não abriu como link; deixado como está");
        }
        EXPECT_EQ(fs.openHandles, 0);
    }

    // The removal's own path named as a link by its listing, opened through it.
    RecordingCalls fs;
    fs.opensThroughLinks = true;
    Node& outside = fs.Add("fora", true);
    fs.Add("fora/importante.txt", false);
    fs.Junction("x", outside);
    std::string err;
    EXPECT_FALSE(RemoveThroughHandles(fs, "x", true, err));
    EXPECT_EQ(fs.calls, (std::vector<std::string>{"open path x", "state fora", "close fora"}));
    EXPECT_TRUE(fs.Exists("fora/importante.txt"));
}

// A file another program holds: it stays, its folder stays, the error names it, and every
// handle is closed.
TEST(RemoveThroughHandles, AFileThatCannotGoKeepsItsFolderAndNamesItself)
{
    RecordingCalls fs;
    fs.Add("x", true);
    fs.Add("x/aberto.txt", false).refusesDeletion = true;
    fs.Add("x/solto.txt", false);
    std::string err;
    EXPECT_FALSE(RemoveThroughHandles(fs, "x", false, err));
    EXPECT_EQ(err, "x/aberto.txt: acesso negado");
    EXPECT_TRUE(fs.Exists("x/aberto.txt"));
    EXPECT_FALSE(fs.Exists("x/solto.txt"));
    EXPECT_EQ(fs.calls.back(), "close x");
    EXPECT_EQ(std::count(fs.calls.begin(), fs.calls.end(), "delete x"), 0) << "a folder with a file left is not asked";
    EXPECT_EQ(fs.openHandles, 0);
}

// The temporary folder's sweep: only this user's day-old entries with the prefix go, each
// checked on the handle it is removed through; a link with the prefix is not even opened.
TEST(RemoveOldEntries, OnlyOwnDayOldEntriesWithThePrefixThroughTheirHandles)
{
    RecordingCalls fs;
    fs.Add("temp", true);
    Node& outside = fs.Add("fora", true);
    fs.Add("fora/importante.txt", false);
    const std::uint64_t old = kNow - kDay - 1, young = kNow - kDay + 10000000;
    fs.Add("temp/velmora_update_1_aa", true, old);
    fs.Add("temp/velmora_update_1_aa/modelos", true, old);
    fs.Add("temp/velmora_update_1_aa/modelos/padrao.zpl", false, old);
    fs.Add("temp/velmora_update_2_bb.zip", false, old);
    fs.Add("temp/velmora_update_3_cc.zip", false, young);
    fs.Add("temp/velmora_update_4_dd.zip", false, old).ours = false;
    fs.Junction("temp/velmora_update_5_ee", outside).lastWrite = old;
    fs.Add("temp/outro_velmora_update_6.zip", false, old);

    std::vector<std::string> told;
    RemoveOldEntries(fs, "temp", "velmora_update_", 24 * 3600, [&](const std::string& path, const std::string& err) {
        told.push_back(path + (err.empty() ? "" : " " + err));
    });
    EXPECT_EQ(told, (std::vector<std::string>{"temp/velmora_update_1_aa", "temp/velmora_update_2_bb.zip"}));
    for (const char* kept : {"temp/velmora_update_3_cc.zip", "temp/velmora_update_4_dd.zip", "temp/velmora_update_5_ee",
                             "temp/outro_velmora_update_6.zip", "fora/importante.txt"})
        EXPECT_TRUE(fs.Exists(kept)) << kept;
    EXPECT_FALSE(fs.Exists("temp/velmora_update_1_aa"));
    EXPECT_FALSE(fs.Exists("temp/velmora_update_2_bb.zip"));
    for (const std::string& call : fs.calls) {
        EXPECT_EQ(call.find("velmora_update_5_ee"), std::string::npos) << call;
        EXPECT_EQ(call.find("outro_"), std::string::npos) << call;
        EXPECT_EQ(call.find("open path temp/"), std::string::npos) << "never by path below the folder: " << call;
    }
    EXPECT_EQ(fs.openHandles, 0);
}
