// bench_batch: marketplace batches through the form on a private CUPS raw queue feeding a
// stand-in printer.
//  1. A 50-label ZIP from the drop to the last byte at the printer, against `lp -o raw`
//     run once per label file in a loop (the files already unpacked): Shopee's shape (50
//     members, 50 jobs) and Mercado Livre's (one .txt of 50 formats and a PDF). Medians of
//     alternating runs; target at most 0.8x of the loop and at most 2 s.
//  2. The watched folder: from a file's close to its first byte at the printer, over 100
//     files one after another; target p95 at most 1 s.
//
//   bench_batch [--runs N] [--files N]
#include "app/form/form_main.h"
#include "tests/support/private_cups.h"
#include "tests/support/raw_listener.h"
#include "tests/support/zip_builder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::testsupport::ZipMember;

namespace {

const char* kQueue = "Bench_Lote";

// The window as far as the form needs one: a printer selected, reports delivered by a
// loop of its own (the window's thread) when asked.
class BenchView : public rotulana::form::TFormView {
public:
    std::string file, status;
    std::vector<std::string> printers;
    std::string FileText() const override { return file; }
    void SetFileText(const std::string& t) override { file = t; }
    void SetStatusText(const std::string& t) override { status = t; }
    void SetPrinters(const std::vector<std::string>& names) override { printers = names; }
    int PrinterIndex() const override
    {
        return static_cast<int>(std::find(printers.begin(), printers.end(), kQueue) - printers.begin());
    }
    std::string PrinterText() const override { return kQueue; }
    bool ButtonEnabled(rotulana::form::TControlId) const override { return true; }
    void FocusNextControl() override {}
    std::optional<std::string> RunOpenDialog() override { return std::nullopt; }
    void SetBusyCursor(bool) override {}
    void ShowMessageBox(const std::string&, const std::string&, int) override {}
    void Terminate() override {}
    void ShowLabelPreview(const std::vector<rotulana::form::TPreviewFile>&, int) override {}
    void RequestJobReports() override
    {
        std::lock_guard lock(mutex);
        ++requests;
        cv.notify_all();
    }
    // As the Qt window does through QFileSystemWatcher (inotify on Linux): the folder's
    // changes reach the form at once.
    void WatchFolder(const std::string& path) override
    {
        StopWatching();
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(m_inotify, path.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
        m_watching = true;
        m_watcher = std::thread([this] {
            char buf[4096];
            while (m_watching) {
                pollfd p{m_inotify, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::read(m_inotify, buf, sizeof buf) > 0 && changed)
                    changed();
            }
        });
    }
    void StopWatching()
    {
        m_watching = false;
        if (m_watcher.joinable())
            m_watcher.join();
        if (m_inotify >= 0)
            ::close(m_inotify);
        m_inotify = -1;
    }
    ~BenchView() override { StopWatching(); }
    std::function<void()> changed;
    std::mutex mutex;
    std::condition_variable cv;
    int requests = 0;

private:
    int m_inotify = -1;
    std::atomic<bool> m_watching{false};
    std::thread m_watcher;
};

std::string Format(int i)
{
    return "^XA^CI28^FO40,40^A0N,30,30^FDPedido " + std::to_string(240917000 + i) + "^FS^FO40,90^BCN,100,Y,N,N^FD"
           + std::to_string(240917000 + i) + "^FS^XZ\r\n";
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    const std::size_t at
        = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999) - 1);
    return v[at];
}

bool RunCommand(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Shape {
    const char* name;
    std::vector<ZipMember> members;
    std::size_t jobs;
};

// The form: drop, F7, until the printer has every job. Milliseconds.
double FormRun(const std::string& zip, std::size_t jobs, velmora::testsupport::RawListener& printer,
               const fs::path& appDir, double* handedMs = nullptr)
{
    BenchView view;
    rotulana::form::TFormMain form(view, velmora::platform::CreateSystemSpooler(),
                                   rotulana::form::TFormOptions{appDir.string(), {}, {}});
    form.FormCreate();
    const std::size_t before = printer.Jobs().size();
    const auto t0 = Clock::now();
    form.FilesDropped({zip});
    form.btnPrintClick();
    // The program's own part ends when CUPS has taken every job; the rest is CUPS handing
    // them to the printer one after another.
    while (form.BatchesPrinting() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (handedMs)
        *handedMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!printer.WaitForJobs(before + jobs, std::chrono::seconds(120))) {
        std::fprintf(stderr, "the form's batch never arrived whole: %s\n", view.status.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// lp -o raw once per label file. Milliseconds.
double LpRun(const std::vector<std::string>& files, velmora::testsupport::RawListener& printer)
{
    const std::size_t before = printer.Jobs().size();
    const auto t0 = Clock::now();
    for (const std::string& f : files)
        if (!RunCommand({"lp", "-d", kQueue, "-o", "raw", f})) {
            std::fprintf(stderr, "lp failed\n");
            std::exit(1);
        }
    if (!printer.WaitForJobs(before + files.size(), std::chrono::seconds(120))) {
        std::fprintf(stderr, "lp's jobs never arrived whole\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BenchDrop(int runs, velmora::testsupport::RawListener& printer, const fs::path& work)
{
    std::vector<Shape> shapes(2);
    shapes[0].name = "Shopee (50 .txt members, 50 jobs)";
    for (int i = 1; i <= 50; ++i)
        shapes[0].members.push_back({"pedido-" + std::to_string(i) + ".txt", Format(i)});
    shapes[0].jobs = 50;
    std::string all;
    for (int i = 1; i <= 50; ++i)
        all += Format(i);
    shapes[1].name = "Mercado Livre (one .txt of 50 formats and a PDF, 1 job)";
    shapes[1].members = {{"Etiquetas.txt", all}, {"Etiquetas.pdf", std::string(60000, 'P')}};
    shapes[1].jobs = 1;

    std::printf("1. A 50-label ZIP, drop to the last byte at the printer (median of %d runs)\n", runs);
    for (const Shape& s : shapes) {
        const fs::path dir = work / (std::string("zip-") + std::to_string(s.jobs));
        fs::create_directories(dir);
        const std::string zip = (dir / "lote.zip").string();
        velmora::testsupport::WriteZipFile(zip, s.members);
        std::vector<std::string> files;
        for (const ZipMember& m : s.members)
            if (m.name.size() > 4 && m.name.compare(m.name.size() - 4, 4, ".txt") == 0) {
                files.push_back((dir / m.name).string());
                velmora::testsupport::WriteFile(files.back(), m.data);
            }
        std::vector<double> form, lp, handed;
        FormRun(zip, s.jobs, printer, work); // warm-up: the scheduler's caches, the code's pages
        for (int r = 0; r < runs; ++r) {
            double h = 0;
            form.push_back(FormRun(zip, s.jobs, printer, work, &h));
            handed.push_back(h);
            lp.push_back(LpRun(files, printer));
        }
        const double f = Median(form), l = Median(lp);
        std::printf("   %-56s every job taken by CUPS after %.1f ms\n", s.name, Median(handed));
        std::printf("   %-56s form %8.1f ms   lp -o raw loop %8.1f ms   ratio %.2fx   (targets: <= 0.8x, <= 2000 ms)\n",
                    s.name, f, l, f / l);
    }
}

void BenchWatched(int files, velmora::testsupport::RawListener& printer, const fs::path& work)
{
    const fs::path app = work / "app", watched = work / "Downloads", data = work / "dados";
    fs::create_directories(app);
    fs::create_directories(watched);
    fs::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    velmora::testsupport::WriteFile((app / "rotulana.ini").string(),
                                    "[etiquetas]\npasta_monitorada=" + watched.string() + "\n");
    BenchView view;
    rotulana::form::TFormMain form(view, velmora::platform::CreateSystemSpooler(),
                                   rotulana::form::TFormOptions{app.string(), {}, {}});
    view.changed = [&form] { form.WatchedFolderChanged(); };
    form.FormCreate();
    // The window's thread: delivers what the form has to say when asked.
    std::atomic<bool> stop{false};
    std::thread window([&] {
        while (!stop) {
            std::unique_lock lock(view.mutex);
            view.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return view.requests > 0; });
            view.requests = 0;
            lock.unlock();
            form.DeliverJobReports();
        }
    });
    std::vector<double> delays;
    for (int i = 0; i < files; ++i) {
        const std::size_t before = printer.Jobs().size();
        {
            const std::string bytes = Format(100000 + i);
            const fs::path path = watched / ("etiqueta-" + std::to_string(i) + ".zpl");
            FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        const auto closed = Clock::now();
        if (!printer.WaitForJobs(before + 1, std::chrono::seconds(60))) {
            std::fprintf(stderr, "file %d never printed\n", i);
            break;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - closed).count());
    }
    stop = true;
    window.join();
    view.StopWatching();
    std::printf("2. Watched folder, a file's close to its first byte at the printer, %zu files\n", delays.size());
    std::printf("   median %.0f ms   p95 %.0f ms   max %.0f ms   (target: p95 <= 1000 ms; 500 ms of it is the "
                "stable-size rule)\n",
                Median(delays), Percentile(delays, 0.95),
                delays.empty() ? 0.0 : *std::max_element(delays.begin(), delays.end()));
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5, files = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--files") == 0)
            files = std::atoi(argv[i + 1]);
    }
    velmora::testsupport::PrivateCups cups;
    velmora::testsupport::RawListener printer(true);
    std::string err;
    if (!cups.Start(err) || !printer.Start(err) || !cups.AddRawQueue(kQueue, printer.Port(), err)) {
        std::fprintf(stderr, "bench_batch: %s\n", err.c_str());
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / ("velmora-bench-lote-" + std::to_string(::getpid()));
    fs::create_directories(work);
    BenchDrop(runs, printer, work);
    BenchWatched(files, printer, work);
    fs::remove_all(work);
    return 0;
}
