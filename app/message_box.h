// ShowMessageBox: one modal box with an OK button and an icon picked by a kind.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace rotulana {

// Windows message-box flag for a kind: 0 information 0x40, 1 warning 0x30, 2 error 0x10,
// 3 question 0x20, anything else information.
int MessageBoxFlagsFor(int kind);

// Replaces the real box (tests, unattended runs); an empty handler restores it.
using MessageBoxHandler = std::function<void(const QString& title, const QString& text, int flags)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

void ShowMessageBox(const QString& title, const QString& text, int kind);

} // namespace rotulana
