// The fixture of the whole-updater tests: a temporary application folder with the label
// program, a signed package and a local HTTPS vendor service; runs in process or as the
// real program.
#pragma once

#include "tests/support/https_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/signing.h"
#include "tests/support/test_ca.h"
#include "tests/support/unprivileged.h"
#include "updater/exit_codes.h"
#include "package/update_state.h"
#include "updater/updater_main.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <filesystem>
#include <map>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::testsupport {

using namespace velmora::updater;
namespace fs = std::filesystem;

inline const std::string kKey = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The relaunched program writes down where and that it ran.
inline const std::string kNewProgram = "#!/bin/sh\npwd > relaunched.txt\n";

class UpdaterRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velmora-run app.XXXXXX";
        root = ::mkdtemp(tmpl);
        app = root + "/app/";
        temp = root + "/temp/";
        fs::create_directories(app);
        fs::create_directories(temp);
        WriteFile(app + "rotulana", "#!/bin/sh\nexit 0\n");
        ::chmod((app + "rotulana").c_str(), 0755);
        WriteFile(app + "velmora-update.pub", "outra linha que não é chave\n" + signer.PublicKeyLine() + "\r\n");
        package = SignedZip(members, "ETQ_ROTULANA", 7, signer);
        server = std::make_unique<TestHttpsServer>(ca.server, [this](const HttpRequestRecord& r) {
            if (failureAnswer && r.target.ends_with("/atualizacao_falha.php"))
                return failureAnswer(r);
            if (reportAnswer && (r.target.ends_with("/atualizacao_falha.php") || r.target.ends_with("/atualizacao_marcar.php")))
                return reportAnswer(r);
            if (r.target == "/pacote.zip") {
                HttpResponseSpec res;
                res.status = packageStatus;
                res.body = package;
                if (stallPackage) {
                    res.action = HttpResponseSpec::Action::StallInBody;
                    res.stallAfter = package.size() / 2;
                }
                return res;
            }
            return HttpResponseSpec::Json("{\"ok\":true}\n");
        });
        std::string err;
        ASSERT_TRUE(server->Start(err)) << err;
    }
    void TearDown() override
    {
        if (lockHolder > 0) {
            ::kill(lockHolder, SIGKILL);
            ::waitpid(lockHolder, nullptr, 0);
        }
        fs::remove_all(root);
    }

    std::vector<std::string> Args(const std::string& updateId = "7")
    {
        return {"--api=" + server->Url("/v1"), "--key=" + kKey, "--tipo=ETQ_ROTULANA", "--codigo=3735928559",
                "--update_id=" + updateId, "--url=" + server->Url("/pacote.zip"), "--exe=rotulana"};
    }
    std::vector<std::string> LogLines() { return LogMessages(app + "velmoraupdater.log"); }
    int RunInProcess(const std::vector<std::string>& args, std::string* console = nullptr)
    {
        RunSettings s;
        s.ownExePath = app + "VelmoraUpdater";
        s.tempFolder = temp;
        s.net = {1000, 1000, 16, 60000};
        s.waitTimeoutMs = waitTimeoutMs;
        s.copyRetries = 2;
        s.copyDelayMs = 10;
        s.watchMs = watchMs;
        std::ostringstream out;
        const int rc = RunUpdater(args, s, out);
        if (console)
            *console = out.str();
        return rc;
    }

    // The real program, with TEMP set; its pid.
    pid_t StartProgram(const std::vector<std::string>& args)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> copy = args;
            std::vector<char*> argv{const_cast<char*>("VelmoraUpdater")};
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::setenv("TEMP", temp.c_str(), 1);
            ::execv((app + "VelmoraUpdater").c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }
    int RunProgram(const std::vector<std::string>& args)
    {
        const pid_t pid = StartProgram(args);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    // Polls until pred holds; false once the deadline passes (generous: a sanitizer build
    // on a busy machine is slow, and a passing test returns at once).
    template <class Pred>
    static bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool WaitForLogLine(const std::string& line)
    {
        return WaitUntil([&] {
            const auto lines = LogLines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    // The started program's one line: the shell makes the file before it writes the line.
    std::string WaitForFile(const std::string& path)
    {
        std::string text;
        WaitUntil([&] { return fs::exists(path) && !(text = ReadFile(path)).empty() && text.back() == '\n'; });
        return text;
    }
    // A process that holds the label program's lock as the running program does, until
    // killed; returns once the lock is held.
    pid_t HoldProgramLock()
    {
        const std::string exe = app + "rotulana";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::flock(::open(exe.c_str(), O_RDONLY), LOCK_SH);
            ::pause();
            ::_exit(0);
        }
        EXPECT_TRUE(WaitUntil([&] {
            const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
            const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0)
                ::close(fd);
            return held;
        })) << "the lock is held";
        return pid;
    }
    // How many requests for target the vendor service has received.
    std::size_t RequestsFor(const std::string& target) const
    {
        const auto requests = server->Requests();
        return std::count_if(requests.begin(), requests.end(), [&](const HttpRequestRecord& r) { return r.target == target; });
    }
    // What runs of update 7 left in the temporary folder.
    std::vector<std::string> TempLeftovers()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temp))
            if (e.path().filename().string().rfind("velmora_update_7_", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    }

    // Every file of the application folder with its content.
    std::map<std::string, std::string> Snapshot()
    {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(app))
            if (e.is_regular_file() && e.path().filename() != "velmoraupdater.log"
                && e.path().filename() != "relaunched.txt" && e.path().filename() != "velmora-update.falhas"
                && e.path().filename() != "velmora-update.trava")
                files[e.path().string()] = ReadFile(e.path().string());
        return files;
    }

    const TestCa& ca = TrustedTestCa();
    TestSigner signer;
    const std::vector<ZipMember> members{{"rotulana", kNewProgram, 8, 0, false, 0100755},
                                         {"modelos/", "", 0},
                                         {"modelos/padrao.zpl", "^XA^FDteste^FS^XZ", 8}};
    std::string root, app, temp, package;
    int packageStatus = 200;
    bool stallPackage = false;
    pid_t lockHolder = -1;
    std::uint32_t watchMs = 20000, waitTimeoutMs = 400;
    std::function<HttpResponseSpec(const HttpRequestRecord&)> failureAnswer;
    std::function<HttpResponseSpec(const HttpRequestRecord&)> reportAnswer; // both reports
    std::unique_ptr<TestHttpsServer> server;
};

} // namespace velmora::testsupport
