// ShowMessageBox on QMessageBox.
#include "app/qt/message_box.h"

#include "app/form/form_main.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace rotulana::qt {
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

// Room a window manager's frame takes beside the title: icon, the close button and margins.
constexpr int kTitleFrameAllowance = 120;

} // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }

int MinimumBoxWidth(const QString& title)
{
    QFont titleFont = QApplication::font();
    titleFont.setBold(true); // most frames draw the title bold
    return QFontMetrics(titleFont).horizontalAdvance(title) + kTitleFrameAllowance;
}

void ShowMessageBox(const QString& title, const QString& text, int kind)
{
    ShowMessageBoxFlags(title, text, form::MessageBoxFlagsFor(kind));
}

void ShowMessageBoxFlags(const QString& title, const QString& text, int flags)
{
    if (Handler()) {
        Handler()(title, text, flags);
        return;
    }
    QMessageBox box(IconFor(flags), title, text, QMessageBox::Ok, QApplication::activeWindow());
    // QMessageBox sizes itself to its text alone; a short text cut the title off ("... ens").
    // A spacer across its grid is the width it keeps.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(MinimumBoxWidth(title), 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    box.exec();
}

} // namespace rotulana::qt
