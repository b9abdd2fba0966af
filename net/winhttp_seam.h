// The two WinHTTP settings older Windows refuse, behind replaceable calls so that tests can
// play such a system: the automatic proxy access type (Windows 8.1 and later) and TLS 1.3 in
// the protocol set. Windows build only.
#pragma once

namespace velmora::net {

struct WinHttpSessionCalls {
    // WinHttpOpen with no agent and the access type; a null session on failure (GetLastError).
    void* (*open)(unsigned long accessType);
    // WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, protocols); false when refused.
    bool (*setSecureProtocols)(void* session, unsigned long protocols);
};

// The calls the layer makes; a test may replace them and must put them back.
WinHttpSessionCalls& SessionCalls();

} // namespace velmora::net
