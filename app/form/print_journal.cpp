// The journal's file: one line per event, appended and flushed to disk.
//   P <time> <sha256> <name>   begun: the job is about to be sent
//   D <time> <sha256>          the job was sent
//   F <time> <sha256>          the job was refused: forgotten
#include "app/form/print_journal.h"

#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define FileNumber _fileno
#else
#include <unistd.h>
#define FileNumber fileno
#endif

namespace rotulana::form {
namespace {

std::string EnvText(const char* name)
{
#ifdef _WIN32
    std::wstring wide(name, name + std::strlen(name));
    const wchar_t* v = _wgetenv(wide.c_str());
    return v && *v ? velmora::platform::Utf8FromPath(std::filesystem::path(v)) : "";
#else
    const char* v = std::getenv(name);
    return v && *v ? v : "";
#endif
}

// Names go on one line: control characters would split or forge records.
std::string OneLine(const std::string& name)
{
    std::string out;
    for (unsigned char c : name)
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}

bool ReadText(const std::string& path, std::string& text)
{
    velmora::platform::UniqueFile f(velmora::platform::OpenFile(path, "rb"));
    if (!f)
        return false;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;)
        text.append(buf, n);
    return true;
}

} // namespace

std::string UserDataFolder()
{
#ifdef _WIN32
    const std::string base = EnvText("LOCALAPPDATA");
    return base.empty() ? "" : velmora::platform::JoinPath(base, "rotulana");
#else
    std::string base = EnvText("XDG_DATA_HOME");
    if (base.empty()) {
        const std::string home = EnvText("HOME");
        if (home.empty())
            return "";
        base = home + "/.local/share";
    }
    return velmora::platform::JoinPath(base, "rotulana");
#endif
}

std::string DefaultJournalPath()
{
    const std::string dir = UserDataFolder();
    return dir.empty() ? "" : velmora::platform::JoinPath(dir, "etiquetas-impressas.txt");
}

std::string JournalTimeText(std::time_t at)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &at);
#else
    localtime_r(&at, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
    return text;
}

TPrintJournal::TPrintJournal(std::string path) : m_path(std::move(path))
{
    std::string text;
    if (m_path.empty() || !ReadText(m_path, text))
        return;
    const std::time_t now = std::time(nullptr);
    std::istringstream in(text);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        std::istringstream fields(line);
        std::string kind, sha;
        long long at = 0;
        if (!(fields >> kind >> at >> sha) || sha.size() != 64)
            continue;
        if (kind == "P") {
            std::string name;
            std::getline(fields >> std::ws, name);
            m_printed[sha] = {static_cast<std::time_t>(at), name};
        } else if (kind == "F") {
            m_printed.erase(sha);
        }
    }
    for (auto it = m_printed.begin(); it != m_printed.end();)
        it = now - it->second.at > kJournalKeepSeconds ? m_printed.erase(it) : std::next(it);
    if (lines <= 2 * m_printed.size())
        return;
    // Rewritten without the old and forgotten records: a new file, then renamed over.
    std::string kept;
    for (const auto& [sha, r] : m_printed)
        kept += "P " + std::to_string(static_cast<long long>(r.at)) + " " + sha + " " + r.name + "\nD "
                + std::to_string(static_cast<long long>(r.at)) + " " + sha + "\n";
    const std::string temp = m_path + ".novo";
    {
        velmora::platform::UniqueFile out = velmora::platform::OpenStreamForWriting(temp, false, 0600);
        if (!out || std::fwrite(kept.data(), 1, kept.size(), out.get()) != kept.size() || std::fflush(out.get()) != 0
            || !velmora::platform::FlushToDisk(FileNumber(out.get())) || !out.Close())
            return;
    }
    std::error_code ec;
    std::filesystem::rename(velmora::platform::PathFromUtf8(temp), velmora::platform::PathFromUtf8(m_path), ec);
}

std::optional<std::time_t> TPrintJournal::PrintedAt(const std::string& sha256, std::time_t now) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_printed.find(sha256);
    if (it == m_printed.end() || now - it->second.at > kJournalKeepSeconds)
        return std::nullopt;
    return it->second.at;
}

bool TPrintJournal::Append(const std::string& line, std::string& err)
{
    if (m_path.empty()) {
        err = "sem pasta de dados do usuário para o diário de impressão";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(velmora::platform::PathFromUtf8(m_path).parent_path(), ec);
    velmora::platform::UniqueFile f(velmora::platform::OpenFile(m_path, "ab"));
    if (!f || std::fwrite(line.data(), 1, line.size(), f.get()) != line.size() || std::fflush(f.get()) != 0
        || !velmora::platform::FlushToDisk(FileNumber(f.get()))) {
        err = velmora::platform::FileError(f ? "write" : "open", m_path, errno);
        return false;
    }
    return true;
}

bool TPrintJournal::Begin(const std::string& sha256, const std::string& name, std::time_t now, std::string& err)
{
    std::lock_guard lock(m_mutex);
    if (!Append("P " + std::to_string(static_cast<long long>(now)) + " " + sha256 + " " + OneLine(name) + "\n", err))
        return false;
    m_printed[sha256] = {now, OneLine(name)};
    return true;
}

void TPrintJournal::End(const std::string& sha256, bool printed)
{
    std::lock_guard lock(m_mutex);
    std::string err;
    const auto now = static_cast<long long>(std::time(nullptr));
    // A mark that cannot be written leaves the record begun: it counts as printed, which
    // errs on the side of never printing twice.
    Append(std::string(printed ? "D " : "F ") + std::to_string(now) + " " + sha256 + "\n", err);
    if (!printed)
        m_printed.erase(sha256);
}

} // namespace rotulana::form
