// The WinHTTP session on systems older than Wine plays: the session calls are replaced by
// ones that refuse what Windows 7 and 8 refuse (the automatic proxy type, TLS 1.3 in the
// protocol set), and a request must still go out and reach the network.
#include "net/http_client.h"
#include "net/winhttp_seam.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <winhttp.h>

#include <string>
#include <vector>

using namespace velmora::net;

namespace {

// What the layer asked for, and what this "system" refuses.
struct OldSystem {
    static inline std::vector<unsigned long> accessTypes, protocolSets;
    static inline bool refuseAutomaticProxy = false, refuseTls13 = false;
    static inline WinHttpSessionCalls real{};

    static void* Open(unsigned long accessType)
    {
        accessTypes.push_back(accessType);
        if (refuseAutomaticProxy && accessType == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return real.open(accessType);
    }
    static bool SetProtocols(void* session, unsigned long protocols)
    {
        protocolSets.push_back(protocols);
        if (refuseTls13 && (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return real.setSecureProtocols(session, protocols);
    }
};

class WinHttpSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OldSystem::real = SessionCalls();
        SessionCalls() = {OldSystem::Open, OldSystem::SetProtocols};
        OldSystem::accessTypes.clear();
        OldSystem::protocolSets.clear();
    }
    void TearDown() override { SessionCalls() = OldSystem::real; }
};

} // namespace

TEST_F(WinHttpSessionTest, OlderSystemsStillGetASessionWithTls12)
{
    constexpr unsigned long kAutomatic = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, kDefault = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    constexpr unsigned long kTls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    constexpr unsigned long kTls12And13 = kTls12 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    struct Case {
        const char* name;
        bool refuseAutomatic, refuseTls13;
        std::vector<unsigned long> accessTypes, protocolSets;
    } cases[] = {
        {"Windows 10", false, false, {kAutomatic}, {kTls12And13}},
        {"Windows 8.1 without TLS 1.3", false, true, {kAutomatic}, {kTls12And13, kTls12}},
        {"Windows 7 and 8", true, true, {kAutomatic, kDefault}, {kTls12And13, kTls12}},
    };
    // Port 9 on the loopback: nothing listens there, so reaching the network means this.
    const std::string refused = "Connect to localhost:9 failed.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OldSystem::refuseAutomaticProxy = c.refuseAutomatic;
        OldSystem::refuseTls13 = c.refuseTls13;
        OldSystem::accessTypes.clear();
        OldSystem::protocolSets.clear();
        const HttpReply reply = PostJson("https://localhost:9/atualizacao.php", {}, "{}", {1000, 1000, 16});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.layer, ErrorLayer::Transport);
        EXPECT_EQ(reply.error, refused);
        EXPECT_EQ(OldSystem::accessTypes, c.accessTypes);
        EXPECT_EQ(OldSystem::protocolSets, c.protocolSets);
    }
}
