// Starting programs on Windows through the shell.
#include "platform/process.h"
#include "platform/windows/win_error.h"

#include <windows.h>
#include <shellapi.h>

namespace velmora::platform {
namespace {

// name="value" for "name=value"; an argument without "=" quoted whole. Nothing inside is
// escaped: values holding a double quote are refused before.
std::string Quoted(const ProgramArgument& argument)
{
    const std::string& arg = argument.text;
    if (argument.bare)
        return arg;
    const auto eq = arg.find('=');
    if (eq == std::string::npos)
        return "\"" + arg + "\"";
    return arg.substr(0, eq + 1) + "\"" + arg.substr(eq + 1) + "\"";
}

} // namespace

bool StartElevated(const std::string& file, const std::vector<ProgramArgument>& args, const std::string& workDir,
                   std::string& err)
{
    err.clear();
    std::string parameters;
    for (const ProgramArgument& arg : args) {
        // A double quote would end the value early and could add arguments of its own.
        if (arg.text.find('"') != std::string::npos) {
            err = "aspas no argumento " + arg.text.substr(0, arg.text.find('='));
            return false;
        }
        parameters += (parameters.empty() ? "" : " ") + Quoted(arg);
    }
    HINSTANCE result = ShellExecuteW(nullptr, L"runas", Utf8ToWide(file).c_str(), Utf8ToWide(parameters).c_str(),
                                     Utf8ToWide(workDir).c_str(), SW_SHOWMINIMIZED);
    const auto code = reinterpret_cast<UINT_PTR>(result);
    if (code > 32)
        return true;
    err = std::to_string(code);
    return false;
}

// A running executable cannot be renamed on Windows: the system holds it already.
void HoldOwnExecutableLock() {}

} // namespace velmora::platform
