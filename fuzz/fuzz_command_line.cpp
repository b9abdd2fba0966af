// libFuzzer target: the updater's command-line splitting, GetArgValue and the update number.
#include "updater/command_line.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace velmora::updater;
    const std::vector<std::string> args = SplitCommandLine(std::string(reinterpret_cast<const char*>(data), size));
    for (const char* key : {"--api", "--key", "--tipo", "--codigo", "--url", "--update_id", ""})
        ParseUpdateId(GetArgValue(args, key));
    return 0;
}
