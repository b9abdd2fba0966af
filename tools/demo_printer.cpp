// rotulana-demo-printer: a private CUPS with one raw queue whose "printer" is a local
// listener that keeps every job as a file. Lets a newcomer print something real on a
// machine without printers. Runs until interrupted.
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage()
{
    std::fprintf(stderr, "usage: rotulana-demo-printer --jobs DIR [--queue NAME] [--ready FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string jobsDir, queue = "Zebra_Demo", readyFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--jobs")
            jobsDir = argv[i + 1];
        else if (name == "--queue")
            queue = argv[i + 1];
        else if (name == "--ready")
            readyFile = argv[i + 1];
        else
            return Usage();
    }
    if (jobsDir.empty() || argc % 2 == 0)
        return Usage();
    std::filesystem::create_directories(jobsDir);
    jobsDir = std::filesystem::absolute(jobsDir).string();

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    velmora::testsupport::RawListener printer(true, [&](std::size_t index, const std::string& bytes,
                                                        std::uint64_t size) {
        char name[32];
        std::snprintf(name, sizeof name, "job-%04zu.zpl", index + 1);
        const std::string path = jobsDir + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::printf("%s: job received, %llu bytes, saved as %s\n", queue.c_str(),
                    static_cast<unsigned long long>(size), path.c_str());
        std::fflush(stdout);
    });
    velmora::testsupport::PrivateCups cups;
    std::string err;
    if (!printer.Start(err) || !cups.Start(err) || !cups.AddRawQueue(queue, printer.Port(), err)) {
        std::fprintf(stderr, "rotulana-demo-printer: %s\n", err.c_str());
        return 1;
    }
    std::printf("Demo printer ready: queue %s on the private CUPS server %s\n"
                "Jobs are kept in %s\n",
                queue.c_str(), cups.Socket().c_str(), jobsDir.c_str());
    std::fflush(stdout);
    if (!readyFile.empty())
        std::ofstream(readyFile) << cups.Socket() << "\n";
    while (!g_stop)
        ::pause();
    return 0;
}
