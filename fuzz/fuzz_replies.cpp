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
    // Every reply, whatever its members' kinds, ends in a flag and a text: nothing escapes.
    TMensagensAPI list;
    ReadMessagesReply(reply, list, err);
    std::int32_t marked = 0;
    ReadMarkReadReply(reply, marked, err);
    return 0;
}
