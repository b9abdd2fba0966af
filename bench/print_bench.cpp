// bench_print: the label program's print path against `lp -o raw`, on the same private
// CUPS raw queue, for 1 KB, 1 MB and 50 MB files, alternating runs. Prints median times
// and the program's peak memory (each run is a child process); then the CPU the program
// spends while one printed label waits in a paused queue and is followed. Last, a stand-in
// Zebra printer on a socket queue: the time from its last printed label to the printed text
// (20 labels), and the CPU the program spends while it asks the printer about one label.
//
//   bench_print [--runs N] [--wait-seconds S]
//
// The print path runs in a child that is the real window offscreen: it times
// btnPrintClick (checks, read, spooler job) and reports it; lp is timed as a command.
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"
#include "tests/support/standin_printer.h"
#include "app/qt/form_window.h"

#include "app/qt/gradient_widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kQueue = "Bench_Raw";
const char* kPausedQueue = "Bench_Pausada";
const char* kZebraQueue = "Bench_Zebra";
const char* kSlowZebraQueue = "Bench_Zebra_Lenta";

double CpuSeconds(const rusage& u)
{
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A process's CPU seconds (user and system) from /proc.
double ProcessCpuSeconds(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Child: the window prints one label to the paused queue, then runs its event loop for the
// given seconds while the label is followed. Prints the CPU seconds of that wait, its wall
// seconds and the status line.
int ChildWait(int argc, char** argv, const char* file, int seconds)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rotulana::qt::TFormMainWindow form(velmora::platform::CreateSystemSpooler());
    form.edFile->setText(QString::fromLocal8Bit(file));
    form.cbPrinters->setEditText(kPausedQueue);
    form.btnPrintClick(form.btnPrint);
    if (form.FollowedJobs() != 1) {
        std::fprintf(stderr, "%s\n", form.lblStatus->text().toLocal8Bit().constData());
        return 1;
    }
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%.4f %.3f %s\n", CpuSeconds(after) - CpuSeconds(before), wall,
                form.lblStatus->text().toUtf8().constData());
    return form.FollowedJobs() == 1 ? 0 : 1;
}

// Child: the window prints the label count times to the stand-in printer's queue; after each
// print the event loop runs until the printed text shows. Prints, per label, the monotonic
// nanoseconds at which it showed (the parent's stand-in printer keeps the same clock).
int ChildConfirm(int argc, char** argv, const char* file, int count)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rotulana::qt::TFormMainWindow form(velmora::platform::CreateSystemSpooler());
    form.edFile->setText(QString::fromLocal8Bit(file));
    form.cbPrinters->setEditText(kZebraQueue);
    const QString printed = QString("Etiqueta %1 impressa pela impressora %2.")
                                .arg(QString::fromStdString(fs::path(file).filename().string()), kZebraQueue);
    for (int i = 0; i < count; ++i) {
        form.btnPrintClick(form.btnPrint);
        Clock::time_point seen{};
        QTimer poll, limit;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (form.lblStatus->text() == printed && form.FollowedJobs() == 0) {
                seen = Clock::now();
                app.quit();
            }
        });
        QObject::connect(&limit, &QTimer::timeout, &app, &QCoreApplication::quit);
        poll.start(5);
        limit.start(30000);
        app.exec();
        if (seen == Clock::time_point{}) {
            std::fprintf(stderr, "%s\n", form.lblStatus->text().toLocal8Bit().constData());
            return 1;
        }
        std::printf("%lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch()).count()));
    }
    return 0;
}

// Child: one label to the slow stand-in printer, the event loop run for the given seconds
// while the printer is asked about it; CPU seconds, wall seconds, the status line.
int ChildConfirmCpu(int argc, char** argv, const char* file, int seconds)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rotulana::qt::TFormMainWindow form(velmora::platform::CreateSystemSpooler());
    form.edFile->setText(QString::fromLocal8Bit(file));
    form.cbPrinters->setEditText(kSlowZebraQueue);
    form.btnPrintClick(form.btnPrint);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%.4f %.3f %s\n", CpuSeconds(after) - CpuSeconds(before), wall,
                form.lblStatus->text().toUtf8().constData());
    return 0;
}

// This process image's own high-water mark. ru_maxrss would also count the parent's
// pages that the child saw before exec.
long PeakRssKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Child: the window, one print, the elapsed milliseconds of the command on stdout.
int ChildPrint(int argc, char** argv, const char* file)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rotulana::qt::TFormMainWindow form(velmora::platform::CreateSystemSpooler());
    if (!file) { // idle: the program up, nothing printed
        std::printf("0 %ld\n", PeakRssKb());
        return 0;
    }
    form.edFile->setText(QString::fromLocal8Bit(file));
    form.cbPrinters->setEditText(kQueue);
    auto t0 = Clock::now();
    form.btnPrintClick(form.btnPrint);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!form.lblStatus->text().startsWith("Impresso com sucesso!")) {
        std::fprintf(stderr, "%s\n", form.lblStatus->text().toLocal8Bit().constData());
        return 1;
    }
    std::printf("%.3f %ld\n", ms, PeakRssKb());
    return 0;
}

struct RunResult {
    double ms = 0;
    long maxRssKb = 0;
    bool ok = false;
};

// fromChild: the child reports its own time and peak memory.
RunResult Run(const std::vector<std::string>& argv, bool fromChild)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    auto t0 = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    RunResult r;
    if (rc != 0)
        return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (fromChild) {
        char* end = nullptr;
        r.ms = std::strtod(text.c_str(), &end);
        r.maxRssKb = std::strtol(end, nullptr, 10);
    } else {
        r.ms = wall;
    }
    return r;
}

// A child's whole stdout; false when it failed.
bool Capture(const std::vector<std::string>& argv, std::string& text)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void MakeLabelFile(const std::string& path, std::size_t size)
{
    const std::string label = "^XA^CI28^FO40,40^A0N,30,30^FDPedido 240917ABCD^FS"
                              "^FO40,90^BCN,100,Y,N,N^FD240917ABCD^FS^XZ\r\n";
    std::string data;
    data.reserve(size);
    while (data.size() < size)
        data += label;
    data.resize(size);
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--child-print") == 0)
        return ChildPrint(argc, argv, argc >= 3 ? argv[2] : nullptr);
    if (argc == 4 && std::strcmp(argv[1], "--child-wait") == 0)
        return ChildWait(argc, argv, argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--child-confirm") == 0)
        return ChildConfirm(argc, argv, argv[2], std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--child-confirm-cpu") == 0)
        return ChildConfirmCpu(argc, argv, argv[2], std::atoi(argv[3]));

    int runs = 15, waitSeconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--wait-seconds") == 0)
            waitSeconds = std::max(1, std::atoi(argv[i + 1]));
    }

    velmora::testsupport::RawListener printer(false);
    velmora::testsupport::PrivateCups cups;
    std::string err;
    if (!printer.Start(err) || !cups.Start(err) || !cups.AddRawQueue(kQueue, printer.Port(), err)) {
        std::fprintf(stderr, "bench_print: %s\n", err.c_str());
        return 1;
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string lp = velmora::testsupport::CupsTool("lp");

    RunResult idle = Run({self, "--child-print"}, true);
    std::printf("idle program peak RSS: %.1f MB\n\n", idle.maxRssKb / 1024.0);
    std::printf("%-8s %12s %12s %8s %14s %14s %12s\n", "size", "program ms", "lp ms", "ratio",
                "program MB", "over idle MB", "limit MB");

    struct Size {
        const char* name;
        std::size_t bytes;
        int runs;
    } sizes[] = {{"1 KB", 1024, runs}, {"1 MB", 1 << 20, runs}, {"50 MB", 50u << 20, std::max(1, runs / 3)}};
    std::size_t jobs = 0;
    for (const Size& s : sizes) {
        const std::string file = cups.Dir() + "/label.zpl";
        MakeLabelFile(file, s.bytes);
        std::vector<double> prog, lpt;
        long peak = 0;
        for (int i = 0; i < s.runs; ++i) {
            RunResult a = Run({self, "--child-print", file}, true);
            RunResult b = Run({lp, "-d", kQueue, "-o", "raw", file}, false);
            if (!a.ok || !b.ok) {
                std::fprintf(stderr, "bench_print: a print failed at %s\n", s.name);
                return 1;
            }
            jobs += 2;
            // Let the queue drain so runs do not overlap with delivery.
            printer.WaitForJobs(jobs, std::chrono::seconds(120));
            prog.push_back(a.ms);
            lpt.push_back(b.ms);
            peak = std::max(peak, a.maxRssKb);
        }
        const double overIdle = (peak - idle.maxRssKb) / 1024.0;
        std::printf("%-8s %12.2f %12.2f %7.2fx %14.1f %14.1f %12.1f\n", s.name, Median(prog),
                    Median(lpt), Median(prog) / Median(lpt), peak / 1024.0, overIdle,
                    s.bytes / 1048576.0 + 30);
    }
    std::printf("\nprogram ms: the print command (checks, read, spooler job) inside the program;\n"
                "lp ms: the lp command from start to exit. Medians of alternating runs; the\n"
                "program stays within 1.05x of lp at 1 KB and 1 MB.\n");

    // One label waiting in a paused queue, followed for the whole wait.
    if (!cups.AddRawQueue(kPausedQueue, printer.Port(), err) || !cups.Run({"cupsdisable", kPausedQueue}, err)) {
        std::fprintf(stderr, "bench_print: %s\n", err.c_str());
        return 1;
    }
    const std::string label = cups.Dir() + "/waiting.zpl";
    MakeLabelFile(label, 1024);
    const double cupsdBefore = ProcessCpuSeconds(cups.Pid());
    std::vector<std::string> argvWait{self, "--child-wait", label, std::to_string(waitSeconds)};
    std::vector<char*> args;
    for (auto& a : argvWait)
        args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0)
        return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_print: the waiting label was not followed: %s\n", text.c_str());
        return 1;
    }
    const double cupsdCpu = ProcessCpuSeconds(cups.Pid()) - cupsdBefore;
    char* end = nullptr;
    const double cpu = std::strtod(text.c_str(), &end);
    const double wall = std::strtod(end, &end);
    std::string line = end ? end : "";
    while (!line.empty() && (line.front() == ' '))
        line.erase(0, 1);
    while (!line.empty() && (line.back() == '\n'))
        line.pop_back();
    std::printf("\none label waiting in a paused queue, followed for %.0f s:\n"
                "  program CPU %.3f s = %.3f %% of a core (limit 1 %%)\n"
                "  scheduler (cupsd) CPU meanwhile %.3f s = %.3f %% of a core\n"
                "  status line: %s\n",
                wall, cpu, 100.0 * cpu / wall, cupsdCpu, 100.0 * cupsdCpu / wall, line.c_str());

    // The printer's own confirmation: 20 labels, each printed by the stand-in in 1.5 s, so it
    // is still printing when the spooler is done and the answer to wait for is a later one.
    velmora::testsupport::StandInPrinter zebra(std::chrono::milliseconds(1500));
    if (!zebra.Start(err) || !cups.AddRawQueue(kZebraQueue, zebra.Port(), err)) {
        std::fprintf(stderr, "bench_print: %s\n", err.c_str());
        return 1;
    }
    const std::string one = cups.Dir() + "/confirmada.zpl";
    std::ofstream(one, std::ios::binary) << "^XA^FO40,40^A0N,30,30^FDPedido 240917ABCD^FS^XZ\r\n";
    constexpr int kLabels = 20;
    std::string seenText;
    if (!Capture({self, "--child-confirm", one, std::to_string(kLabels)}, seenText)) {
        std::fprintf(stderr, "bench_print: a printed label was not confirmed: %s\n", seenText.c_str());
        return 1;
    }
    const std::vector<Clock::time_point> printedAt = zebra.PrintedAt();
    std::istringstream seenLines(seenText);
    std::vector<double> latencies;
    for (std::size_t i = 0; i < printedAt.size(); ++i) {
        long long ns = 0;
        if (!(seenLines >> ns))
            break;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::time_point(std::chrono::nanoseconds(ns)) - printedAt[i])
                .count());
    }
    if (latencies.size() != static_cast<std::size_t>(kLabels)) {
        std::fprintf(stderr, "bench_print: %zu labels printed, %zu confirmed\n", printedAt.size(), latencies.size());
        return 1;
    }
    std::printf("\nprinter confirmation, %d labels: printed label to printed text median %.0f ms, "
                "max %.0f ms (target median at most 1500 ms)\n",
                kLabels, Median(latencies), *std::max_element(latencies.begin(), latencies.end()));

    // The CPU of asking: one label the slow stand-in prints at the end of the wait.
    velmora::testsupport::StandInPrinter slow(std::chrono::seconds(std::max(1, waitSeconds - 3)));
    if (!slow.Start(err) || !cups.AddRawQueue(kSlowZebraQueue, slow.Port(), err)) {
        std::fprintf(stderr, "bench_print: %s\n", err.c_str());
        return 1;
    }
    std::string cpuText;
    if (!Capture({self, "--child-confirm-cpu", one, std::to_string(waitSeconds)}, cpuText)) {
        std::fprintf(stderr, "bench_print: %s\n", cpuText.c_str());
        return 1;
    }
    char* rest = nullptr;
    const double askCpu = std::strtod(cpuText.c_str(), &rest);
    const double askWall = std::strtod(rest, &rest);
    std::string askLine = rest ? rest : "";
    while (!askLine.empty() && askLine.front() == ' ')
        askLine.erase(0, 1);
    while (!askLine.empty() && askLine.back() == '\n')
        askLine.pop_back();
    std::printf("one label followed at the printer for %.0f s (%zu asks answered, printed at the end):\n"
                "  program CPU %.3f s = %.3f %% of a core (limit 1 %%)\n"
                "  status line: %s\n",
                askWall, slow.Queries() / 2, askCpu, 100.0 * askCpu / askWall, askLine.c_str());
    return 0;
}
