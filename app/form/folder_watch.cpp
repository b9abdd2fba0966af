// The watched folder's rules and its thread.
#include "app/form/folder_watch.h"

#include "package/update_state.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"
#include "service/identity.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace rotulana::form {
namespace {

using velmora::platform::AsciiLower;
using velmora::platform::Trim;

bool EndsWith(const std::string& lower, std::string_view ext)
{
    return lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
}

constexpr std::chrono::milliseconds kQuickLook{100}; // while a file settles
constexpr std::chrono::milliseconds kSlowLook{1000};

} // namespace

std::string WatchedFolderSetting(const std::string& text)
{
    return rotulana::service::IniValue(text, "etiquetas", "pasta_monitorada").value_or("");
}

std::string LoadWatchedFolder(const std::string& appDir)
{
    std::string text;
    if (!velmora::package::ReadWholeFile(velmora::platform::JoinPath(appDir, "rotulana.ini"), text))
        return "";
    return WatchedFolderSetting(text);
}

bool IsWatchedName(const std::string& name)
{
    if (name.rfind("~$", 0) == 0)
        return false;
    const std::string lower = AsciiLower(name);
    return EndsWith(lower, ".zpl") || EndsWith(lower, ".txt") || EndsWith(lower, ".zip");
}

std::vector<std::string> TFolderScan::Update(const std::vector<Entry>& listing, Clock::time_point now)
{
    std::map<std::string, Seen> next;
    std::vector<std::string> ready;
    for (const Entry& e : listing) {
        if (!IsWatchedName(e.name))
            continue;
        auto it = m_seen.find(e.name);
        Seen s;
        if (it == m_seen.end()) {
            // New since the last look (a rename from a temporary name included); in the
            // first listing, a file that was there before the window.
            s = {e.size, e.mtime, now, !m_first, 0};
        } else {
            s = it->second;
            if (s.size != e.size || s.mtime != e.mtime)
                s = {e.size, e.mtime, now, true, 0};
            else if (s.pending && now - s.since >= kStableFor)
                ready.push_back(e.name);
        }
        next[e.name] = s;
    }
    m_seen = std::move(next);
    m_first = false;
    for (const std::string& name : ready)
        m_seen[name].pending = false;
    return ready;
}

void TFolderScan::Retry(const std::string& name, Clock::time_point now)
{
    auto it = m_seen.find(name);
    if (it == m_seen.end())
        return;
    it->second.pending = true;
    it->second.since = now;
    ++it->second.tries;
}

int TFolderScan::Tries(const std::string& name) const
{
    auto it = m_seen.find(name);
    return it == m_seen.end() ? 0 : it->second.tries;
}

bool TFolderScan::Pending() const
{
    for (const auto& [name, s] : m_seen)
        if (s.pending)
            return true;
    return false;
}

TFolderWatch::TFolderWatch(std::string folder, Hooks hooks) : m_folder(std::move(folder)), m_hooks(std::move(hooks))
{
    // The first look is taken here, on the caller's thread: what is in the folder when the
    // window opens is known before the window shows, and stays unprinted.
    std::vector<TFolderScan::Entry> listing;
    std::string err;
    if (List(listing, err)) {
        m_scan.Update(listing, TFolderScan::Clock::now());
        m_listed = true;
    }
    m_thread = std::thread([this] { Run(); });
}

TFolderWatch::~TFolderWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void TFolderWatch::Changed()
{
    {
        std::lock_guard lock(m_mutex);
        m_changed = true;
    }
    m_cv.notify_all();
}

bool TFolderWatch::List(std::vector<TFolderScan::Entry>& listing, std::string& err) const
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(velmora::platform::PathFromUtf8(m_folder), ec);
    if (ec) {
        err = ec.message();
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec))
            continue;
        const std::uint64_t size = it->file_size(fec);
        if (fec)
            continue;
        const auto mtime = it->last_write_time(fec);
        listing.push_back({velmora::platform::Utf8FromPath(it->path().filename()), size,
                           static_cast<std::int64_t>(mtime.time_since_epoch().count())});
    }
    if (ec) {
        err = ec.message();
        return false;
    }
    return true;
}

void TFolderWatch::Run()
{
    bool missing = false, rearm = m_listed;
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_changed = false;
        lock.unlock();
        std::vector<TFolderScan::Entry> listing;
        std::string err;
        if (!List(listing, err)) {
            // Said once; looked for again every second.
            if (!missing && m_hooks.say)
                m_hooks.say("Pasta monitorada indisponível: " + m_folder + " (" + err + ")");
            missing = true;
            m_scan.Reset();
        } else {
            // Watch before saying so: once the window tells the folder is back, it is watched.
            if ((missing || rearm) && m_hooks.rearm)
                m_hooks.rearm();
            if (missing && m_hooks.say)
                m_hooks.say("Pasta monitorada disponível de novo: " + m_folder);
            missing = rearm = false;
            const auto now = TFolderScan::Clock::now();
            for (const std::string& name : m_scan.Update(listing, now)) {
                const bool lastTry = m_scan.Tries(name) + 1 >= kTakeTries;
                if (!m_hooks.take(velmora::platform::JoinPath(m_folder, name), lastTry) && !lastTry)
                    m_scan.Retry(name, now);
            }
        }
        lock.lock();
        const auto wait = m_scan.Pending() ? kQuickLook : kSlowLook;
        m_cv.wait_for(lock, wait, [&] { return m_stop || m_changed; });
    }
}

} // namespace rotulana::form
