// The printer's answers read as Zebra's ZPL guide gives them, as tables: the guide's ~HS
// three strings and ~HQES lines, and garbage, cut and oversize answers refused. The queue's
// raw socket from a CUPS device-uri and from a Standard TCP/IP port (the Windows seam).
#include "platform/printer_status.h"

#include <gtest/gtest.h>

using namespace velmora::platform;

namespace {

const std::string kStx = "\x02", kEtxEnd = "\x03\r\n";

std::string Hs(const std::string& s1, const std::string& s2, const std::string& s3 = "1234,0")
{
    return kStx + s1 + kEtxEnd + kStx + s2 + kEtxEnd + kStx + s3 + kEtxEnd;
}

// The guide's ~HQES layout.
std::string Hqes(const std::string& errors, const std::string& warnings = "0 00000000 00000000")
{
    return kStx + "\r\nPRINTER STATUS\r\n   ERRORS:         " + errors + "\r\n   WARNINGS:       " + warnings + "\r\n"
           + kEtxEnd;
}

const std::string kReady1 = "030,0,0,1218,000,0,0,0,000,0,0,0";
const std::string kReady2 = "001,0,0,0,1,2,6,0,00000000,1,000";

} // namespace

TEST(PrinterStatusParse, HostStatusAsATable)
{
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        HostStatus want;
    };
    HostStatus ready;
    HostStatus busy;
    busy.paperOut = true;
    busy.paused = true;
    busy.formatsInBuffer = 12;
    busy.bufferFull = true;
    busy.partialFormat = true;
    busy.headUp = true;
    busy.ribbonOut = true;
    busy.labelsRemaining = 12345678;
    const Case cases[] = {
        {"ready", Hs(kReady1, kReady2), true, ready},
        {"every flag set", Hs("030,1,1,1218,012,1,0,1,000,0,0,0", "001,0,1,1,1,2,6,0,12345678,1,000"), true, busy},
        {"print mode a letter (kiosk)", Hs(kReady1, "001,0,0,0,1,K,6,0,00000000,1,000"), true, ready},
        {"empty", "", false, {}},
        {"two strings only", kStx + kReady1 + kEtxEnd + kStx + kReady2 + kEtxEnd, false, {}},
        {"cut in the third string", Hs(kReady1, kReady2).substr(0, Hs(kReady1, kReady2).size() - 4), false, {}},
        {"no CR LF after ETX", kStx + kReady1 + "\x03" + kStx + kReady2 + "\x03" + kStx + "1234,0\x03", false, {}},
        {"garbage before", "xx" + Hs(kReady1, kReady2), false, {}},
        {"garbage after", Hs(kReady1, kReady2) + "x", false, {}},
        {"a field too short", Hs("030,0,0,1218,00,0,0,0,000,0,0,0", kReady2), false, {}},
        {"a flag of 2", Hs("030,2,0,1218,000,0,0,0,000,0,0,0", kReady2), false, {}},
        {"a letter for a count", Hs("030,0,0,1218,0a0,0,0,0,000,0,0,0", kReady2), false, {}},
        {"a field missing", Hs("030,0,0,1218,000,0,0,0,000,0,0", kReady2), false, {}},
        {"a field too many", Hs(kReady1, kReady2 + ",0"), false, {}},
        {"labels remaining seven digits", Hs(kReady1, "001,0,0,0,1,2,6,0,0000000,1,000"), false, {}},
        {"third string wrong", Hs(kReady1, kReady2, "12345,0"), false, {}},
        {"oversize", Hs(kReady1, kReady2) + std::string(2000, '\r'), false, {}},
        {"an HQES answer", Hqes("0 00000000 00000000"), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HostStatus> got = ParseHostStatus(c.answer);
        ASSERT_EQ(got.has_value(), c.ok);
        if (!got)
            continue;
        EXPECT_EQ(got->paperOut, c.want.paperOut);
        EXPECT_EQ(got->paused, c.want.paused);
        EXPECT_EQ(got->formatsInBuffer, c.want.formatsInBuffer);
        EXPECT_EQ(got->bufferFull, c.want.bufferFull);
        EXPECT_EQ(got->partialFormat, c.want.partialFormat);
        EXPECT_EQ(got->headUp, c.want.headUp);
        EXPECT_EQ(got->ribbonOut, c.want.ribbonOut);
        EXPECT_EQ(got->labelsRemaining, c.want.labelsRemaining);
    }
}

TEST(PrinterStatusParse, ExtendedStatusAsATable)
{
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        std::uint64_t errors, warnings;
    };
    const Case cases[] = {
        {"no error", Hqes("0 00000000 00000000"), true, 0, 0},
        {"the guide's example", Hqes("1 00000000 00000005", "1 00000000 00000002"), true, 0x5, 0x2},
        {"paused and head open", Hqes("1 00000000 00010004"), true, 0x10004, 0},
        {"group 2 and lower-case hex", Hqes("1 0000000a 0000000f"), true, 0xA0000000F, 0},
        {"a blank line and trailing blanks, as printers send",
         kStx
             + "\r\n\r\nPRINTER STATUS            \r\n   ERRORS:          1 00000000 00000001  \r\n"
               "   WARNINGS:        0 00000000 00000000   \r\n\x03",
         true, 0x1, 0},
        {"empty", "", false, 0, 0},
        {"cut before ETX", Hqes("1 00000000 00000001").substr(0, 40), false, 0, 0},
        {"cut inside a line", kStx + "\r\nPRINTER STATUS\r\n   ERRORS:   1 0000\x03\r\n", false, 0, 0},
        {"flag says none but bits set", Hqes("0 00000000 00000001"), false, 0, 0},
        {"flag says error but no bits", Hqes("1 00000000 00000000"), false, 0, 0},
        {"seven hex digits", Hqes("1 00000000 0000001"), false, 0, 0},
        {"not hex", Hqes("1 00000000 0000000G"), false, 0, 0},
        {"warnings missing", kStx + "\r\nPRINTER STATUS\r\n   ERRORS:         0 00000000 00000000\r\n" + kEtxEnd, false,
         0, 0},
        {"title wrong",
         kStx
             + "\r\nPRINTER STATE\r\n   ERRORS:         0 00000000 00000000\r\n"
               "   WARNINGS:       0 00000000 00000000\r\n"
             + kEtxEnd,
         false, 0, 0},
        {"garbage after", Hqes("0 00000000 00000000") + "junk", false, 0, 0},
        {"oversize", kStx + "\r\n" + std::string(2000, ' ') + "\r\n" + kEtxEnd, false, 0, 0},
        {"an HS string", Hs(kReady1, kReady2), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ExtendedStatus> got = ParseExtendedStatus(c.answer);
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(got->errors, c.errors);
            EXPECT_EQ(got->warnings, c.warnings);
        }
    }
}

// One connection's bytes, in whatever pieces they come, split into the two answers.
TEST(PrinterStatusParse, AnswersSplitFromOneStream)
{
    struct Case {
        const char* name;
        std::string stream;
        bool host, extended, spoiled;
    };
    const Case cases[] = {
        {"both", Hs(kReady1, kReady2) + Hqes("0 00000000 00000000"), true, true, false},
        {"~HQES alone (newer firmware out of media)", Hqes("1 00000000 00000001"), false, true, false},
        {"~HS alone (older firmware)", Hs(kReady1, kReady2), true, false, false},
        {"~HS cut", Hs(kReady1, kReady2).substr(0, 30), false, false, false},
        {"garbage between", Hs(kReady1, kReady2) + "?" + Hqes("0 00000000 00000000"), true, false, true},
        {"not a printer", "HTTP/1.1 400 Bad Request\r\n\r\n", false, false, true},
        {"a bad ~HS string", Hs("030,9,0,1218,000,0,0,0,000,0,0,0", kReady2), false, false, true},
        {"a fourth string", Hs(kReady1, kReady2) + kStx + "1234,0" + kEtxEnd, true, false, true},
        {"endless frame", kStx + std::string(3000, 'x'), false, false, true},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            StatusAnswers a;
            for (std::size_t at = 0; at < c.stream.size(); at += piece)
                a.Add(std::string_view(c.stream).substr(at, piece));
            EXPECT_EQ(a.Spoiled(), c.spoiled);
            if (c.spoiled)
                continue;
            EXPECT_EQ(a.Host().has_value(), c.host);
            EXPECT_EQ(a.Extended().has_value(), c.extended);
        }
    }
}

TEST(PrinterStatusParse, ErrorFlagsNamedAsTheGuide)
{
    EXPECT_EQ(ErrorFlagName(0x1), "Media Out");
    EXPECT_EQ(ErrorFlagName(0x8), "Cutter Fault");
    EXPECT_EQ(ErrorFlagName(0x200), "Printhead Thermistor Open");
    EXPECT_EQ(ErrorFlagName(0x4000), "Paper Feed Error");
    EXPECT_EQ(ErrorFlagName(0x10000), "Paused");
    EXPECT_EQ(ErrorFlagName(0x80000), "Black Mark not Found");
    EXPECT_EQ(ErrorFlagName(0x400), "00000000 00000400");
    EXPECT_EQ(ErrorFlagName(std::uint64_t{1} << 40), "00000100 00000000");
}

TEST(RawSocketAddress, FromCupsDeviceUri)
{
    struct Case {
        const char* uri;
        std::optional<RawSocket> want;
    };
    const Case cases[] = {
        {"socket://192.168.0.50", RawSocket{"192.168.0.50", 9100}},
        {"socket://192.168.0.50:6101", RawSocket{"192.168.0.50", 6101}},
        {"socket://127.0.0.1:9101/", RawSocket{"127.0.0.1", 9101}},
        {"socket://zebra.local:9100?waiteof=false", RawSocket{"zebra.local", 9100}},
        {"SOCKET://ZEBRA", RawSocket{"ZEBRA", 9100}},
        {"socket://[fe80::1]:9100", RawSocket{"fe80::1", 9100}},
        {"socket://[::1]", RawSocket{"::1", 9100}},
        {"socket://", std::nullopt},
        {"socket://:9100", std::nullopt},
        {"socket://host:", std::nullopt},
        {"socket://host:0", std::nullopt},
        {"socket://host:65536", std::nullopt},
        {"socket://host:91a0", std::nullopt},
        {"socket://user@host", std::nullopt},
        {"socket://[::1", std::nullopt},
        {"ipp://192.168.0.50/ipp/print", std::nullopt},
        {"usb://Zebra%20Technologies/ZTC%20GC420t?serial=1", std::nullopt},
        {"file:///dev/null", std::nullopt},
        {"lpd://192.168.0.50/queue", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(RawSocketFromDeviceUri(c.uri), c.want);
    }
    EXPECT_EQ(RawSocket({"::1", 9100}).Text(), "[::1]:9100");
    EXPECT_EQ(RawSocket({"10.0.0.2", 9100}).Text(), "10.0.0.2:9100");
}

// What winspool's Standard TCP/IP monitor answers for a port, through the seam.
TEST(RawSocketAddress, FromStandardTcpIpPort)
{
    struct Case {
        const char* name;
        TcpPortReading reading;
        std::optional<RawSocket> want;
    };
    const Case cases[] = {
        {"RAW port", {"192.168.0.50", true, kProtocolRawTcp, 9100, "192.168.0.50"}, RawSocket{"192.168.0.50", 9100}},
        {"RAW on another port", {"10.1.2.3", true, kProtocolRawTcp, 6101, ""}, RawSocket{"10.1.2.3", 6101}},
        {"made with a host name",
         {"", true, kProtocolRawTcp, 9100, "zebra-expedicao"},
         RawSocket{"zebra-expedicao", 9100}},
        {"port number not set", {"10.1.2.3", true, kProtocolRawTcp, 0, ""}, RawSocket{"10.1.2.3", 9100}},
        {"LPR port", {"192.168.0.50", true, kProtocolLpr, 515, ""}, std::nullopt},
        {"config not read (not a TCP/IP port)", {"192.168.0.50", false, 0, 0, ""}, std::nullopt},
        {"no address at all", {"", true, kProtocolRawTcp, 9100, ""}, std::nullopt},
        {"port out of range", {"10.1.2.3", true, kProtocolRawTcp, 70000, ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RawSocketFromTcpPort(c.reading), c.want);
    }
}
