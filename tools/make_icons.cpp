// make-icons: writes the program icon as PNG and ICO from the same drawing the program
// uses, for the .desktop file and the Windows resources (app/resources/).
#include "app/qt/pictures.h"

#include <QGuiApplication>
#include <QImage>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-icons OUTDIR\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QImage icon = rotulana::qt::ProgramIconImage();
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = icon.save(dir + "/rotulana.png", "PNG") && icon.save(dir + "/rotulana.ico", "ICO");
    return ok ? 0 : 1;
}
