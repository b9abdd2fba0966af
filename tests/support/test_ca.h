// Certificates made at test time: a test CA, a server certificate it signs for
// localhost and 127.0.0.1, and the odd ones the clients must refuse.
#pragma once

#include <string>
#include <vector>

namespace velmora::testsupport {

struct CertFiles {
    std::string certPem; // path
    std::string keyPem;  // path
};

class TestCa {
public:
    // Writes every file into dir: ca.pem (the bundle for SSL_CERT_FILE), server.pem/key
    // (localhost, 127.0.0.1), wronghost.pem/key (signed for another name),
    // otherca.pem/key (localhost, signed by a CA nobody trusts).
    bool Create(const std::string& dir, std::string& err);

    std::string caBundle;
    CertFiles server;
    CertFiles wrongHost;
    CertFiles otherCa;
};

// One test CA per test process, in a temporary folder removed at exit, with SSL_CERT_FILE
// pointing at it so that the clients trust it and nothing else.
const TestCa& TrustedTestCa();

} // namespace velmora::testsupport
