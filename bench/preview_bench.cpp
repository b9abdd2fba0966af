// bench_preview: the label preview's costs.
//   bench_preview [--runs N] [--js NPM_DIR] FILE...
// Per label of the given files: render time over N runs (median, p95), against npm's
// zpl-renderer-js on the same labels in the same run (NPM_DIR holds its node_modules; left
// out without it); the process's peak memory; and the time from F8 in the Qt window to the
// first label painted (the platform the environment picks: xcb with DISPLAY, else offscreen).
#include "app/qt/form_window.h"
#include "app/qt/label_preview_window.h"
#include "render/zpl.h"
#include "tests/support/recording_spooler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string BaseName(const std::string& p)
{
    auto cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// zpl-renderer-js's times per file name, through node.
std::map<std::string, std::vector<double>> JsTimes(const std::string& npm, int runs, const std::vector<std::string>& files,
                                                   double& load_ms)
{
    std::map<std::string, std::vector<double>> out;
    std::string cmd = "node '" BENCH_DIR "/bench_zpl_js.mjs' '" + npm + "' " + std::to_string(runs);
    for (const std::string& f : files)
        cmd += " '" + f + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[65536];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        double t;
        if (name == "load") {
            in >> load_ms;
            continue;
        }
        while (in >> t)
            out[name].push_back(t);
    }
    pclose(p);
    return out;
}

// Ends the event loop when the preview's label area first paints.
class FirstPaint : public QObject {
public:
    QElapsedTimer timer;
    qint64 elapsed = -1;
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && elapsed < 0 && qobject_cast<QWidget*>(watched) &&
            qobject_cast<rotulana::qt::TLabelPreviewWindow*>(static_cast<QWidget*>(watched)->window())) {
            elapsed = timer.nsecsElapsed();
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    std::string npm;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--js" && i + 1 < argc)
            npm = argv[++i];
        else
            files.push_back(a);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_preview [--runs N] [--js NPM_DIR] FILE...\n");
        return 2;
    }

    std::vector<double> all;
    std::printf("%-28s %8s %8s\n", "label (this renderer)", "median", "p95");
    std::map<std::string, std::vector<double>> ours;
    for (const std::string& f : files) {
        zpl::Document doc(ReadFile(f));
        for (int k = 0; k < doc.LabelCount(); ++k) {
            std::vector<double> t;
            for (int r = 0; r < runs; ++r) {
                auto t0 = std::chrono::steady_clock::now();
                zpl::RenderedLabel l = doc.Render(k);
                t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::string name = BaseName(f) + (doc.LabelCount() > 1 ? "#" + std::to_string(k + 1) : "");
            std::printf("%-28s %6.2f ms %6.2f ms\n", name.c_str(), Percentile(t, 0.5), Percentile(t, 0.95));
            all.insert(all.end(), t.begin(), t.end());
            ours[BaseName(f)].insert(ours[BaseName(f)].end(), t.begin(), t.end());
        }
    }
    std::printf("all labels: median %.2f ms, p95 %.2f ms over %zu renders\n", Percentile(all, 0.5),
                Percentile(all, 0.95), all.size());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak memory after rendering: %.1f MB\n", ru.ru_maxrss / 1024.0);

    if (!npm.empty()) {
        double load = 0;
        auto js = JsTimes(npm, runs, files, load);
        std::printf("zpl-renderer-js (warm; its module loaded in %.0f ms):\n", load);
        std::vector<double> jsAll;
        for (const std::string& f : files) {
            auto it = js.find(BaseName(f));
            if (it == js.end() || it->second.empty()) {
                std::printf("%-28s refused or failed\n", BaseName(f).c_str());
                continue;
            }
            std::printf("%-28s %6.2f ms %6.2f ms  (this renderer: %.2f ms median)\n", BaseName(f).c_str(),
                        Percentile(it->second, 0.5), Percentile(it->second, 0.95), Percentile(ours[BaseName(f)], 0.5));
            jsAll.insert(jsAll.end(), it->second.begin(), it->second.end());
        }
        std::printf("zpl-renderer-js all: median %.2f ms, p95 %.2f ms\n", Percentile(jsAll, 0.5), Percentile(jsAll, 0.95));
    }

    // F8 to the first label on screen, in the real window.
    QApplication app(argc, argv);
    QTemporaryDir dir;
    rotulana::qt::TFormOptions options;
    options.appDir = dir.path();
    rotulana::qt::TFormMainWindow form(std::make_unique<velmora::testsupport::RecordingSpooler>(), options);
    form.edFile->setText(QString::fromStdString(files.front()));
    form.show();
    FirstPaint watch;
    QTimer::singleShot(500, [&] {
        app.installEventFilter(&watch);
        watch.timer.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F8, Qt::NoModifier);
        QApplication::sendEvent(form.edFile, &press);
    });
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    app.exec();
    if (watch.elapsed < 0)
        std::printf("F8 to first label: never painted\n");
    else
        std::printf("F8 to first label painted (%s): %.1f ms\n", qPrintable(QGuiApplication::platformName()),
                    watch.elapsed / 1e6);
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak memory of the whole run: %.1f MB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
