// The vendor API as the label program meets it at start-up, for a local HTTPS server: the
// update check and the messages answer with the replies the test holds (read at each
// request, so a test may change them), marking messages read answers ok.
#pragma once

#include "tests/support/https_server.h"

#include <string>

namespace velmora::testsupport {

inline TestHttpsServer::Handler StartupVendorAnswers(const std::string& updateReply, const std::string& messagesReply)
{
    return [&updateReply, &messagesReply](const HttpRequestRecord& r) {
        if (r.target.ends_with("/atualizacao.php"))
            return HttpResponseSpec::Json(updateReply);
        if (r.target.ends_with("/mensagens.php"))
            return HttpResponseSpec::Json(messagesReply);
        return HttpResponseSpec::Json("{\"ok\":true,\"marcadas\":2}");
    };
}

} // namespace velmora::testsupport
