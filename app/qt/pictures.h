// The program icon, drawn in code (tools/make-icons writes the .png and .ico from it).
#pragma once

#include <QImage>

namespace rotulana::qt {

QImage ProgramIconImage(); // 32 x 32 program icon

} // namespace rotulana::qt
