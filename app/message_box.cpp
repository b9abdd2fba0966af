// ShowMessageBox on QMessageBox.
#include "message_box.h"

#include <QApplication>
#include <QMessageBox>

namespace rotulana {
namespace {

MessageBoxHandler& Handler()
{
    static MessageBoxHandler handler;
    return handler;
}

QMessageBox::Icon IconFor(int flags)
{
    switch (flags) {
    case 0x30: return QMessageBox::Warning;
    case 0x10: return QMessageBox::Critical;
    case 0x20: return QMessageBox::Question;
    default: return QMessageBox::Information;
    }
}

} // namespace

int MessageBoxFlagsFor(int kind)
{
    switch (kind) {
    case 1: return 0x30;
    case 2: return 0x10;
    case 3: return 0x20;
    default: return 0x40;
    }
}

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }

void ShowMessageBox(const QString& title, const QString& text, int kind)
{
    const int flags = MessageBoxFlagsFor(kind);
    if (Handler()) {
        Handler()(title, text, flags);
        return;
    }
    QMessageBox box(IconFor(flags), title, text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

} // namespace rotulana
