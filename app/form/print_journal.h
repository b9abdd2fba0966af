// The watched folder's journal: the SHA-256, name and time of every label file it printed
// (a file or a ZIP member, never a label's content), kept for 30 days in the user's data
// folder, so that the same bytes arriving again are not printed twice, across restarts and
// crashes. A record is written to disk before its job is sent and marked after.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace rotulana::form {

inline constexpr std::time_t kJournalKeepSeconds = 30 * 24 * 3600;

// Linux: $XDG_DATA_HOME/rotulana, else ~/.local/share/rotulana; Windows: %LOCALAPPDATA%\rotulana.
// "" when the system names none.
std::string UserDataFolder();
// The journal file in UserDataFolder().
std::string DefaultJournalPath();

class TPrintJournal {
public:
    // Reads the journal (records older than 30 days are dropped and the file rewritten).
    // A missing file is an empty journal.
    explicit TPrintJournal(std::string path);

    // When these bytes were printed within the last 30 days. A job that was begun and never
    // marked (the program died meanwhile) counts as printed: it may have reached the printer.
    std::optional<std::time_t> PrintedAt(const std::string& sha256, std::time_t now) const;
    // Written through to disk before the job is sent; false with err when it cannot be.
    bool Begin(const std::string& sha256, const std::string& name, std::time_t now, std::string& err);
    // After the job: printed, or refused (then the bytes may print again later).
    void End(const std::string& sha256, bool printed);

    const std::string& Path() const { return m_path; }

private:
    bool Append(const std::string& line, std::string& err);

    struct Record {
        std::time_t at = 0;
        std::string name;
    };
    std::string m_path;
    mutable std::mutex m_mutex;
    std::map<std::string, Record> m_printed;
};

// "dd/mm/aaaa hh:mm", local time.
std::string JournalTimeText(std::time_t at);

} // namespace rotulana::form
