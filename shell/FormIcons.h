#pragma once

#include <QIcon>
#include <QPixmap>

// The pictures of the shell's windows, drawn in code so the program ships no image files.
namespace formicons {

// The program icon: a door-lock card with a key hole.
QIcon ProgramIcon();
// A large picture for the about box and the password dialogs.
QPixmap DialogPicture(int size);
// Tool bar images by index: 0 options, 1 change password, 2 about, 3 exit.
QIcon ActionImage(int index);

}  // namespace formicons
