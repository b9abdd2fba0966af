// A network label printer's own word about itself: where a queue's raw socket points, and
// the ZPL host status answers (~HS, ~HQES) read byte for byte as Zebra's ZPL guide gives
// them. Pure text work, checked on every platform; the asking is in printer_query.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr std::uint16_t kRawPrinterPort = 9100;

// A printer that takes raw jobs on a TCP port.
struct RawSocket {
    std::string host;
    std::uint16_t port = kRawPrinterPort;
    bool operator==(const RawSocket& o) const { return host == o.host && port == o.port; }
    std::string Text() const; // "host:port", "[v6]:port"
};

// CUPS's device-uri of a queue: socket://HOST[:PORT][/...][?...]; nothing for any other
// backend (usb, file, ipp, lpd, a driver's own) or a malformed URI.
std::optional<RawSocket> RawSocketFromDeviceUri(const std::string& uri);

// What the Standard TCP/IP port monitor says of a port: XcvData "IPAddress", and its
// "GetConfigInfo" (PORT_DATA_1: protocol, port number, host address).
struct TcpPortReading {
    std::string ipAddress;      // "IPAddress"; empty when the port was made with a host name
    bool configRead = false;    // GetConfigInfo answered
    std::uint32_t protocol = 0; // PROTOCOL_RAWTCP_TYPE 1, PROTOCOL_LPR_TYPE 2
    std::uint32_t portNumber = 0;
    std::string hostAddress; // sztHostAddress
};
inline constexpr std::uint32_t kProtocolRawTcp = 1, kProtocolLpr = 2;

// The raw socket behind a Standard TCP/IP port; nothing for an LPR port or one the monitor
// could not describe.
std::optional<RawSocket> RawSocketFromTcpPort(const TcpPortReading& reading);

// ~HS: three strings, each <STX>...<ETX><CR><LF>.
struct HostStatus {
    bool paperOut = false;
    bool paused = false;
    int formatsInBuffer = 0;
    bool bufferFull = false;
    bool partialFormat = false;
    bool headUp = false;
    bool ribbonOut = false;
    std::uint32_t labelsRemaining = 0;
};

// ~HQES: the error and warning flags, group 2 in the high half.
struct ExtendedStatus {
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
};

// ~HQES error flags (group 1).
inline constexpr std::uint64_t kErrMediaOut = 0x1, kErrRibbonOut = 0x2, kErrHeadOpen = 0x4, kErrPaused = 0x10000;

// The English name of one error flag as the guide lists it; "0000000000000400"-like hex for
// a flag the guide does not name.
std::string ErrorFlagName(std::uint64_t flag);

// One whole answer each; nothing for anything else (garbage, cut, oversize, a field out of
// its documented form).
std::optional<HostStatus> ParseHostStatus(std::string_view answer);
std::optional<ExtendedStatus> ParseExtendedStatus(std::string_view answer);

// What came back on one connection after "~HS~HQES", split into the two answers as they
// complete. Bytes outside the frames, a frame of neither kind or more than kMaxAnswer bytes
// spoil the whole reading.
class StatusAnswers {
public:
    static constexpr std::size_t kMaxAnswer = 1024;

    void Add(std::string_view bytes);
    bool Spoiled() const { return m_spoiled; }
    const std::optional<HostStatus>& Host() const { return m_host; }
    const std::optional<ExtendedStatus>& Extended() const { return m_extended; }

private:
    void Split();

    std::string m_pending;
    std::size_t m_total = 0;
    std::string m_hostFrames; // the ~HS strings so far, framed as they came
    int m_hostCount = 0;
    std::optional<HostStatus> m_host;
    std::optional<ExtendedStatus> m_extended;
    bool m_spoiled = false;
};

} // namespace velmora::platform
