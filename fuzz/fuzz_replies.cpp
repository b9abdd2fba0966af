// libFuzzer target: the label program's readers of the update check and of both message
// replies, fed the bytes as the reply body.
#include "service/untApiMensagens.h"
#include "service/update_check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace rotulana::service;
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::string err;
    TUpdateInfo info;
    ReadUpdateReply(reply, info, err);
    // A member of the wrong kind leaves the message operations by design; nothing else may.
    try {
        TMensagensAPI list;
        ReadMessagesReply(reply, list, err);
    } catch (const JsonConversionError&) {
    }
    try {
        std::int32_t marked = 0;
        ReadMarkReadReply(reply, marked, err);
    } catch (const JsonConversionError&) {
    }
    return 0;
}
