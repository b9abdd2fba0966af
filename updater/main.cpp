// VelmoraUpdater: installs one published update of the label program.
#include "updater/command_line.h"
#include "platform/file_ops.h"
#include "updater/updater_main.h"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#include "platform/windows/win_error.h"
#endif

int main(int argc, char** argv)
{
    std::vector<std::string> args;
#ifdef _WIN32
    // The command line as the shell passed it, split by the updater's own rules.
    args = velmora::updater::SplitCommandLine(velmora::platform::WideToUtf8(GetCommandLineW()));
    (void)argc;
    (void)argv;
#else
    args.assign(argv + 1, argv + argc);
#endif
    velmora::updater::RunSettings settings;
    settings.ownExePath = velmora::platform::OwnExecutablePath();
    return velmora::updater::RunUpdater(args, settings, std::cout);
}
