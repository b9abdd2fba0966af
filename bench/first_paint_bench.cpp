// bench_first_paint: start to first paint of the label program's Qt window against a bare
// QWidget of the same size, each in a fresh process (median of alternating runs).
//   bench_first_paint [--runs N]
// The window is painted by whatever Qt platform the environment picks (xcb with DISPLAY,
// else offscreen).
#include "app/qt/form_window.h"
#include "app/qt/gradient_widgets.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Ends the process once the watched widget has painted.
class PaintWatch : public QObject {
public:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            QTimer::singleShot(0, [] { std::_Exit(0); });
        return false;
    }
};

int Child(int argc, char** argv, bool bare)
{
    QApplication app(argc, argv);
    PaintWatch watch;
    std::unique_ptr<QWidget> window;
    if (bare) {
        window = std::make_unique<QWidget>();
        window->resize(663, 250);
        window->installEventFilter(&watch);
    } else {
        auto form = std::make_unique<rotulana::qt::TFormMainWindow>(velmora::platform::CreateSystemSpooler());
        form->JvGradient1->installEventFilter(&watch);
        window = std::move(form);
    }
    window->show();
    return app.exec();
}

double RunOnce(const char* self, const char* mode)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--child-bare") == 0 || std::strcmp(argv[1], "--child-form") == 0))
        return Child(argc, argv, std::strcmp(argv[1], "--child-bare") == 0);
    int runs = 15;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0)
        runs = std::max(1, std::atoi(argv[2]));
    std::vector<double> bare, form;
    RunOnce(argv[0], "--child-bare"); // warm the file cache
    for (int i = 0; i < runs; ++i) {
        const double b = RunOnce(argv[0], "--child-bare"), f = RunOnce(argv[0], "--child-form");
        if (b < 0 || f < 0) {
            std::fprintf(stderr, "a run failed (no display? set QT_QPA_PLATFORM=offscreen)\n");
            return 1;
        }
        bare.push_back(b);
        form.push_back(f);
    }
    const double mb = Median(bare), mf = Median(form);
    std::printf("start to first paint, Qt (%s), median of %d runs\n",
                std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "default platform", runs);
    std::printf("  bare QWidget 663x250   %7.1f ms\n", mb);
    std::printf("  rotulana window        %7.1f ms\n", mf);
    std::printf("  ratio                  %7.2fx (target: at most 1.20x)\n", mb > 0 ? mf / mb : 0.0);
    return 0;
}
