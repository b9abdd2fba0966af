// Raw socket addresses and the ZPL host status answers, read strictly: a field out of the
// form the guide gives refuses the whole answer, so a stranger on port 9100 is never read
// as a printer that says "printed".
#include "platform/printer_status.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace velmora::platform {
namespace {

constexpr char kStx = '\x02', kEtx = '\x03';

bool AllDigits(std::string_view s, std::size_t width)
{
    if (s.size() != width)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool Flag(std::string_view s, bool& out)
{
    if (s != "0" && s != "1")
        return false;
    out = s == "1";
    return true;
}

std::uint32_t Number(std::string_view s)
{
    std::uint32_t n = 0;
    for (char c : s)
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return n;
}

std::vector<std::string_view> Fields(std::string_view s)
{
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            return out;
        start = comma + 1;
    }
}

// aaa,b,c,dddd,eee,f,g,h,iii,j,k,l
bool ReadString1(std::string_view s, HostStatus& st)
{
    const auto f = Fields(s);
    bool unusedFlag = false;
    return f.size() == 12 && AllDigits(f[0], 3) && Flag(f[1], st.paperOut) && Flag(f[2], st.paused)
           && AllDigits(f[3], 4) && AllDigits(f[4], 3) && (st.formatsInBuffer = static_cast<int>(Number(f[4])), true)
           && Flag(f[5], st.bufferFull) && Flag(f[6], unusedFlag) && Flag(f[7], st.partialFormat) && AllDigits(f[8], 3)
           && Flag(f[9], unusedFlag) && Flag(f[10], unusedFlag) && Flag(f[11], unusedFlag);
}

// mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www
bool ReadString2(std::string_view s, HostStatus& st)
{
    const auto f = Fields(s);
    bool unusedFlag = false;
    auto printMode = [](std::string_view m) { return m.size() == 1 && std::isalnum(static_cast<unsigned char>(m[0])); };
    return f.size() == 11 && AllDigits(f[0], 3) && AllDigits(f[1], 1) && Flag(f[2], st.headUp)
           && Flag(f[3], st.ribbonOut) && Flag(f[4], unusedFlag) && printMode(f[5]) && AllDigits(f[6], 1)
           && Flag(f[7], unusedFlag) && AllDigits(f[8], 8) && (st.labelsRemaining = Number(f[8]), true)
           && AllDigits(f[9], 1) && AllDigits(f[10], 3);
}

// xxxx,y
bool ReadString3(std::string_view s)
{
    const auto f = Fields(s);
    bool unusedFlag = false;
    return f.size() == 2 && AllDigits(f[0], 4) && Flag(f[1], unusedFlag);
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

bool Hex8(std::string_view s, std::uint64_t& out)
{
    if (s.size() != 8)
        return false;
    out = 0;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        out = out * 16 + static_cast<std::uint64_t>(v);
    }
    return true;
}

// "ERRORS:         1 00000000 00000005": the label, the present flag, group 2, group 1.
bool FlagLine(std::string_view line, std::string_view label, std::uint64_t& bits)
{
    if (line.substr(0, label.size()) != label)
        return false;
    std::vector<std::string_view> words;
    std::string_view rest = line.substr(label.size());
    while (!rest.empty()) {
        if (rest.front() != ' ')
            return false;
        rest = Trim(rest);
        const std::size_t space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    }
    std::uint64_t high = 0, low = 0;
    bool present = false;
    if (words.size() != 3 || !Flag(words[0], present) || !Hex8(words[1], high) || !Hex8(words[2], low))
        return false;
    bits = (high << 32) | low;
    return present == (bits != 0);
}

// The text between <STX> and <ETX> of a ~HQES answer.
std::optional<ExtendedStatus> ReadExtended(std::string_view body)
{
    if (body.substr(0, 2) != "\r\n")
        return std::nullopt;
    std::vector<std::string_view> lines;
    while (!body.empty()) {
        const std::size_t end = body.find("\r\n");
        if (end == std::string_view::npos)
            return std::nullopt; // every line ends with CR LF
        const std::string_view line = Trim(body.substr(0, end));
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return std::nullopt;
        if (!line.empty())
            lines.push_back(line);
        body.remove_prefix(end + 2);
    }
    ExtendedStatus st;
    if (lines.size() != 3 || lines[0] != "PRINTER STATUS" || !FlagLine(lines[1], "ERRORS:", st.errors)
        || !FlagLine(lines[2], "WARNINGS:", st.warnings))
        return std::nullopt;
    return st;
}

} // namespace

std::string RawSocket::Text() const
{
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::optional<RawSocket> RawSocketFromDeviceUri(const std::string& uri)
{
    constexpr std::string_view scheme = "socket://";
    if (uri.size() <= scheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i])
            return std::nullopt;
    std::string_view authority = std::string_view(uri).substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    RawSocket where;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1)
            return std::nullopt;
        where.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
            if (port.empty())
                return std::nullopt;
        }
    } else {
        const std::size_t colon = authority.find(':');
        where.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty())
                return std::nullopt;
        }
    }
    if (where.host.empty() || where.host.find_first_of(" @[]\t") != std::string::npos)
        return std::nullopt;
    if (!port.empty()) {
        if (port.size() > 5 || !AllDigits(port, port.size()))
            return std::nullopt;
        const std::uint32_t n = Number(port);
        if (n == 0 || n > 65535)
            return std::nullopt;
        where.port = static_cast<std::uint16_t>(n);
    }
    return where;
}

std::optional<RawSocket> RawSocketFromTcpPort(const TcpPortReading& r)
{
    if (!r.configRead || r.protocol != kProtocolRawTcp || r.portNumber > 65535)
        return std::nullopt;
    RawSocket where;
    where.host = !r.ipAddress.empty() ? r.ipAddress : r.hostAddress;
    if (where.host.empty() || where.host.find_first_of(" \t") != std::string::npos)
        return std::nullopt;
    if (r.portNumber != 0)
        where.port = static_cast<std::uint16_t>(r.portNumber);
    return where;
}

std::string ErrorFlagName(std::uint64_t flag)
{
    static const std::pair<std::uint64_t, const char*> names[] = {
        {0x1, "Media Out"},
        {0x2, "Ribbon Out"},
        {0x4, "Head Open"},
        {0x8, "Cutter Fault"},
        {0x10, "Printhead Over Temperature"},
        {0x20, "Motor Over Temperature"},
        {0x40, "Bad Printhead Element"},
        {0x80, "Printhead Detection Error"},
        {0x100, "Invalid Firmware Config"},
        {0x200, "Printhead Thermistor Open"},
        {0x1000, "Paper Jam during Retract"},
        {0x2000, "Presenter Not Running"},
        {0x4000, "Paper Feed Error"},
        {0x8000, "Clear Paper Path Failed"},
        {0x10000, "Paused"},
        {0x20000, "Retract Function timed out"},
        {0x40000, "Black Mark Calabrate Error"},
        {0x80000, "Black Mark not Found"},
    };
    for (const auto& [bit, name] : names)
        if (bit == flag)
            return name;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%08X %08X", static_cast<unsigned>(flag >> 32),
                  static_cast<unsigned>(flag & 0xFFFFFFFFu));
    return hex;
}

std::optional<HostStatus> ParseHostStatus(std::string_view answer)
{
    if (answer.size() > StatusAnswers::kMaxAnswer)
        return std::nullopt;
    std::string_view strings[3];
    for (std::string_view& s : strings) {
        if (answer.empty() || answer.front() != kStx)
            return std::nullopt;
        const std::size_t end = answer.find(kEtx);
        if (end == std::string_view::npos || answer.substr(end + 1, 2) != "\r\n")
            return std::nullopt;
        s = answer.substr(1, end - 1);
        answer.remove_prefix(end + 3);
    }
    HostStatus st;
    if (!answer.empty() || !ReadString1(strings[0], st) || !ReadString2(strings[1], st) || !ReadString3(strings[2]))
        return std::nullopt;
    return st;
}

std::optional<ExtendedStatus> ParseExtendedStatus(std::string_view answer)
{
    if (answer.size() > StatusAnswers::kMaxAnswer || answer.empty() || answer.front() != kStx)
        return std::nullopt;
    const std::size_t end = answer.find(kEtx);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view tail = answer.substr(end + 1);
    if (!tail.empty() && tail != "\r\n")
        return std::nullopt;
    return ReadExtended(answer.substr(1, end - 1));
}

void StatusAnswers::Add(std::string_view bytes)
{
    if (m_spoiled)
        return;
    m_total += bytes.size();
    if (m_total > 2 * kMaxAnswer) {
        m_spoiled = true;
        return;
    }
    m_pending.append(bytes);
    Split();
}

void StatusAnswers::Split()
{
    for (;;) {
        // Line ends after a frame's <ETX> are the frames' own; the parsers check them.
        std::size_t skip = 0;
        while (skip < m_pending.size() && (m_pending[skip] == '\r' || m_pending[skip] == '\n'))
            ++skip;
        m_pending.erase(0, skip);
        if (m_pending.empty())
            return;
        if (m_pending.front() != kStx) {
            m_spoiled = true;
            return;
        }
        const std::size_t end = m_pending.find(kEtx);
        if (end == std::string::npos) {
            if (m_pending.size() > kMaxAnswer)
                m_spoiled = true;
            return;
        }
        const std::string frame = m_pending.substr(0, end + 1);
        m_pending.erase(0, end + 1);
        if (frame.size() > 2 && frame[1] == '\r') {
            if (m_extended || !(m_extended = ParseExtendedStatus(frame))) {
                m_spoiled = true;
                return;
            }
            continue;
        }
        if (++m_hostCount > 3) {
            m_spoiled = true;
            return;
        }
        m_hostFrames += frame + "\r\n";
        if (m_hostCount == 3 && !(m_host = ParseHostStatus(m_hostFrames))) {
            m_spoiled = true;
            return;
        }
    }
}

} // namespace velmora::platform
