// The watched folder (rotulana.ini, [etiquetas] pasta_monitorada=PATH): which files of it
// are new label files ready to print, and the thread that looks. A window's notification
// (QFileSystemWatcher, ReadDirectoryChangesW) makes it look at once; it also looks on its
// own every second, which finds a folder that comes back and covers lost notifications.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rotulana::form {

// pasta_monitorada in the [etiquetas] section of an INI text ("" when none), read with the
// rules of the [api] section (a byte-order mark skipped, ; and # comments, values whole).
std::string WatchedFolderSetting(const std::string& iniText);
// The same from rotulana.ini in appDir.
std::string LoadWatchedFolder(const std::string& appDir);

// A ".zpl", ".txt" or ".zip" name that is no browser's or editor's temporary name
// (".crdownload", ".part", ".tmp", "~$...": those are taken once renamed).
bool IsWatchedName(const std::string& name);

inline constexpr std::chrono::milliseconds kStableFor{500};

// What the folder's listing says, one scan after another: a file is ready once its size
// and time have not changed for kStableFor. Files of the first listing are not taken
// unless they change afterwards.
class TFolderScan {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string name;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };

    // The names ready now, in name order.
    std::vector<std::string> Update(const std::vector<Entry>& listing, Clock::time_point now);
    // A ready file that could not be taken yet (a writer holds it, or it is empty): looked
    // at again once it is stable anew.
    void Retry(const std::string& name, Clock::time_point now);
    // Tries so far of a ready file that could not be taken.
    int Tries(const std::string& name) const;
    // Starts over: the next listing is a first one.
    void Reset()
    {
        m_seen.clear();
        m_first = true;
    }
    bool Pending() const;

private:
    struct Seen {
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        Clock::time_point since; // last change seen
        bool pending = false;    // changed since taken (or since the first listing)
        int tries = 0;
    };
    std::map<std::string, Seen> m_seen;
    bool m_first = true;
};

class TFolderWatch {
public:
    // take: on the watch's thread, a ready file's full path; false when it cannot be taken
    // yet (it is then tried again once stable anew, kTakeTries times at most: lastTry says
    // it is the last). say: a status line text. rearm: the folder is there (again): the
    // window watches it.
    static constexpr int kTakeTries = 20;
    struct Hooks {
        std::function<bool(const std::string& path, bool lastTry)> take;
        std::function<void(const std::string& text)> say;
        std::function<void()> rearm;
    };
    TFolderWatch(std::string folder, Hooks hooks);
    ~TFolderWatch();
    TFolderWatch(const TFolderWatch&) = delete;
    TFolderWatch& operator=(const TFolderWatch&) = delete;

    // Any thread: something in the folder changed.
    void Changed();

private:
    void Run();
    bool List(std::vector<TFolderScan::Entry>& listing, std::string& err) const;

    std::string m_folder;
    Hooks m_hooks;
    TFolderScan m_scan;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_changed = false, m_stop = false;
    bool m_listed = false; // the first look, in the constructor, found the folder
    std::thread m_thread;
};

} // namespace rotulana::form
