// bench_updater: the updater against the usual tools doing the same work.
//
//   bench_updater [--mb N] [--big-mb N] [--runs N] [--windows BUILD_DIR]
//
// 1. A package of N MB (default 100) over local HTTPS, downloaded, extracted and
//    installed by VelmoraUpdater, against `curl -o` + `unzip -o` + `cp -r`; median times.
// 2. Extraction alone, as the updater does it (the signed manifest checked first, then each
//    listed member unpacked and hashed): VerifyPackage + ExtractVerified against `unzip -o -q`.
// 3. Peak memory of a whole run with a package of --big-mb MB (default 1024), sampled from
//    /proc/<pid>/status (VmHWM) every 10 ms.
// 4. With --windows (an x86_64 mingw build with its tests): the same whole run of
//    VelmoraUpdater.exe under Wine against this build's, on the package of step 1.
#include "tests/support/https_server.h"
#include "tests/support/signing.h"
#include "tests/support/test_ca.h"
#include "tests/support/zip_builder.h"
#include "updater/extract.h"
#include "package/package_crypto.h"
#include "package/package_rules.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using namespace velmora::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

struct Child {
    double ms = 0;
    long peakKb = 0;
    int code = -1;
};

long VmHwm(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

Child Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}, bool sample = false)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore(extraEnv);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    for (auto& e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    Child c;
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0)
        return c;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    for (;;) {
        if (sample)
            c.peakKb = std::max(c.peakKb, VmHwm(pid));
        const pid_t done = ::waitpid(pid, &status, sample ? WNOHANG : 0);
        if (done == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Members of 8 MB: half from a small alphabet (compresses to about 45 %), half random bytes;
// deflated, about totalMb MB of package in all; signed as the vendor signs.
std::string MakePackage(std::size_t totalMb, std::uint16_t method, const TestSigner& signer)
{
    std::mt19937_64 rng(42);
    std::vector<ZipMember> members;
    members.push_back({"rotulana", "#!/bin/sh\nexit 0\n", 8, 0, false, 0100755});
    members.push_back({"dados/", "", 0});
    const std::size_t chunk = 8u << 20;
    const std::size_t rawMb = method == 8 ? totalMb * 100 / 72 : totalMb;
    for (std::size_t i = 0; i * 8 < rawMb; ++i) {
        std::string data(chunk, '\0');
        for (std::size_t j = 0; j < chunk; j += 8) {
            const std::uint64_t r = rng();
            std::memcpy(&data[j], &r, 8);
        }
        if (i % 2 == 0)
            for (char& ch : data)
                ch = "ACGT^XZF0,\r\n"[static_cast<unsigned char>(ch) % 12];
        members.push_back({"dados/parte" + std::to_string(i) + ".bin", std::move(data), method});
    }
    return SignedZip(std::move(members), "ETQ_ROTULANA", 7, signer);
}

void ResetApp(const std::string& app, const std::string& updater, const TestSigner& signer,
              const std::string& updaterName = "VelmoraUpdater")
{
    fs::remove_all(app);
    fs::create_directories(app);
    fs::copy_file(updater, app + "/" + updaterName);
    std::ofstream(app + "/rotulana") << "#!/bin/sh\nexit 0\n";
    ::chmod((app + "/rotulana").c_str(), 0755);
    std::ofstream(app + "/velmora-update.pub") << signer.PublicKeyLine() << "\n";
}

std::string WinPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t mb = 100, bigMb = 1024;
    int runs = 5;
    std::string windows;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mb"))
            mb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--big-mb"))
            bigMb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--windows"))
            windows = fs::absolute(argv[i + 1]).string();
    }
    const std::string updater = fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin/VelmoraUpdater";
    char tmpl[] = "/tmp/velmora-bench.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    TestCa ca;
    std::string err;
    if (!ca.Create(dir, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", ca.caBundle.c_str(), 1);

    TestSigner signer;
    std::string package = MakePackage(mb, 8, signer);
    TestHttpsServer server(ca.server, [&](const HttpRequestRecord& r) {
        if (r.target == "/pacote.zip") {
            HttpResponseSpec res;
            res.body = package;
            return res;
        }
        return HttpResponseSpec::Json("{\"ok\":true}");
    });
    if (!server.Start(err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const std::string app = dir + "/app", temp = dir + "/temp", tools = dir + "/tools";
    fs::create_directories(temp);
    const std::vector<std::string> updaterArgs{
        app + "/VelmoraUpdater", "--api=" + server.Url("/v1"), "--key=k", "--tipo=ETQ_ROTULANA", "--codigo=1",
        "--update_id=7", "--url=" + server.Url("/pacote.zip")};

    std::printf("package: %.1f MB, %d alternating runs\n\n", package.size() / 1048576.0, runs);
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        ResetApp(app, updater, signer);
        Child a = Run(updaterArgs, {"TEMP=" + temp});
        fs::remove_all(tools);
        fs::create_directories(tools + "/x");
        const auto t0 = Clock::now();
        Child c1 = Run({"curl", "-s", "--cacert", ca.caBundle, "-o", tools + "/p.zip", server.Url("/pacote.zip")});
        Child c2 = Run({"unzip", "-o", "-q", tools + "/p.zip", "-d", tools + "/x"});
        Child c3 = Run({"cp", "-r", tools + "/x/.", app});
        const double tool = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (a.code != 0 || c1.code != 0 || c2.code != 0 || c3.code != 0) {
            std::fprintf(stderr, "a run failed: updater %d, curl %d, unzip %d, cp %d\n", a.code, c1.code, c2.code, c3.code);
            return 1;
        }
        ours.push_back(a.ms);
        theirs.push_back(tool);
        if (std::getenv("VELMORA_BENCH_LOG"))
            std::printf("run %d: curl %.0f ms, unzip %.0f ms, cp %.0f ms\n", i, c1.ms, c2.ms, c3.ms);
    }
    if (std::getenv("VELMORA_BENCH_LOG"))
        std::printf("%s\n", ReadFile(app + "/velmoraupdater.log").c_str());
    std::printf("whole run      VelmoraUpdater %9.1f ms   curl+unzip+cp %9.1f ms   ratio %.2fx (target <= 0.80x)\n",
                Median(ours), Median(theirs), Median(ours) / Median(theirs));

    std::vector<double> ex, uz;
    const std::string zip = tools + "/p.zip";
    std::vector<velmora::package::PublicKey> keys(1);
    velmora::package::Base64Decode(signer.PublicKeyLine(), keys[0]);
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(tools + "/a");
        const auto t0 = Clock::now();
        velmora::package::VerifiedPackage verified;
        bool forged = false;
        if (::mkdir((tools + "/a").c_str(), 0700) != 0
            || !velmora::package::VerifyPackage(zip, keys, "ETQ_ROTULANA", 7, verified, err)
            || !velmora::updater::ExtractVerified(zip, verified, tools + "/a/", err, forged)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        ex.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        fs::remove_all(tools + "/b");
        fs::create_directories(tools + "/b");
        uz.push_back(Run({"unzip", "-o", "-q", zip, "-d", tools + "/b"}).ms);
    }
    std::printf("extraction     verify+extract %9.1f ms   unzip          %9.1f ms   ratio %.2fx (target <= 0.50x)\n",
                Median(ex), Median(uz), Median(ex) / Median(uz));

    if (!windows.empty()) {
        // Wine's processes find the prefix through the environment; the test CA joins its roots.
        const std::string scripts = VELMORA_SOURCE_DIR "/tests/windows/";
        ::setenv("WINEPREFIX", (windows + "/wine-prefix").c_str(), 1);
        if (Run({scripts + "wine-prefix.sh", "start"}).code != 0
            || Run({scripts + "wine-run.sh", windows + "/tests/windows/velmora_trust_root.exe", WinPath(ca.caBundle)}).code
                   != 0) {
            std::fprintf(stderr, "Wine prefix in %s not ready\n", windows.c_str());
            return 1;
        }
        std::vector<std::string> wineArgs = updaterArgs;
        wineArgs[0] = app + "/VelmoraUpdater.exe";
        wineArgs.insert(wineArgs.begin(), scripts + "wine-run.sh");
        std::vector<double> wine, native;
        for (int i = 0; i < runs; ++i) {
            ResetApp(app, updater, signer);
            Child n = Run(updaterArgs, {"TEMP=" + temp});
            ResetApp(app, windows + "/bin/VelmoraUpdater.exe", signer, "VelmoraUpdater.exe");
            Child w = Run(wineArgs);
            if (n.code != 0 || w.code != 0) {
                std::fprintf(stderr, "a run failed: Linux build %d, Windows build under Wine %d\n", n.code, w.code);
                return 1;
            }
            native.push_back(n.ms);
            wine.push_back(w.ms);
        }
        Run({scripts + "wine-prefix.sh", "stop"});
        std::printf("Windows build  under Wine     %9.1f ms   Linux build    %9.1f ms   ratio %.2fx (WinHTTP, CNG, wide file calls)\n",
                    Median(wine), Median(native), Median(wine) / Median(native));
    }

    fs::remove_all(tools);
    package = MakePackage(bigMb, 0, signer);
    ResetApp(app, updater, signer);
    fs::remove_all(temp);
    fs::create_directories(temp);
    Child big = Run(updaterArgs, {"TEMP=" + temp}, true);
    std::printf("peak memory    %.1f MB package: VelmoraUpdater %.1f MB (target <= 32 MB), %.1f s, exit %d\n",
                package.size() / 1048576.0, big.peakKb / 1024.0, big.ms / 1000, big.code);
    fs::remove_all(dir);
    return 0;
}
