// The program's pictures, drawn in code so they stay sharp at any scale.
#pragma once

#include <QPixmap>

namespace rotulana {

QPixmap PrinterPicture();   // 30 x 30 printer, amber, transparent ground
QPixmap CheckPicture();     // 48 x 48 check mark, red, transparent ground
QImage ProgramIconImage();  // 32 x 32 program icon

} // namespace rotulana
