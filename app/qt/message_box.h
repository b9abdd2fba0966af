// ShowMessageBox: one modal box with an OK button and an icon picked by a kind.
#pragma once

#include <QString>
#include <functional>

namespace rotulana::qt {

// Replaces the real box (tests, unattended runs); an empty handler restores it.
using MessageBoxHandler = std::function<void(const QString& title, const QString& text, int flags)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

void ShowMessageBox(const QString& title, const QString& text, int kind);
// flags: the Windows message-box icon flag (0x40, 0x30, 0x10 or 0x20).
void ShowMessageBoxFlags(const QString& title, const QString& text, int flags);

// The least width of a box whose frame shows title: the title's text, the frame's
// buttons and margins.
int MinimumBoxWidth(const QString& title);

} // namespace rotulana::qt
