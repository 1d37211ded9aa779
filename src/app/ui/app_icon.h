#pragma once
// The application icon, drawn in code so the program needs no image files.
#include <QIcon>
#include <QPixmap>

namespace morvanta {

// The icon at `size` × `size` device-independent pixels.
QPixmap AppIconPixmap(int size);
// The icon with the usual sizes, for window title bars and task bars.
QIcon AppIcon();

}  // namespace morvanta
