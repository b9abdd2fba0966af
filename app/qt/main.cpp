// rotulana: entry point of the label program.
#include "app/qt/message_box.h"
#include "app/qt/pictures.h"
#include "platform/process.h"
#include "app/qt/form_window.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

namespace {

// Qt aborts with a cryptic message when it finds no display; say it plainly instead.
bool DisplayAvailable()
{
#if defined(Q_OS_LINUX)
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

// Unattended runs (tests, demos without a person): ROTULANA_UNATTENDED names a file that
// receives each message box as one JSON line instead of showing it.
void AnswerBoxesUnattended()
{
    const QString file = qEnvironmentVariable("ROTULANA_UNATTENDED");
    if (file.isEmpty())
        return;
    rotulana::qt::SetMessageBoxHandler([file](const QString& title, const QString& text, int flags) {
        QFile out(file);
        if (out.open(QIODevice::Append)) {
            const QJsonObject box{{"titulo", title}, {"texto", text}, {"icone", flags}};
            out.write(QJsonDocument(box).toJson(QJsonDocument::Compact) + "\n");
        }
    });
}

} // namespace

int main(int argc, char* argv[])
{
    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "rotulana: no display available (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Run it inside a desktop session, or under a virtual one: xvfb-run ./rotulana\n");
        return 2;
    }
    // The updater waits until this program has let go of its executable.
    velmora::platform::HoldOwnExecutableLock();
    QApplication app(argc, argv);
    // The application's title; as the name (not the display name) it is not appended
    // to the window's caption.
    QApplication::setApplicationName(QString::fromUtf8(rotulana::form::kApplicationTitle));
    QApplication::setDesktopFileName("rotulana");
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(rotulana::qt::ProgramIconImage())));
    AnswerBoxesUnattended();

    rotulana::qt::TFormMainWindow form(velmora::platform::CreateSystemSpooler());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        form.move(screen->availableGeometry().center() - form.rect().center());
    form.show();
    return app.exec();
}
