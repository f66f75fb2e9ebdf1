#pragma once

#include <QIcon>
#include <QString>
#include <map>

namespace dorvane::app {

// The square icon the package installs, in every size it ships (the
// resources :/dorvane/app_icon_<side>.png), for the window and the tray; the
// letter icon should the resources be missing. Each picture is read when a
// size it serves is first drawn: Qt's own file icons read every file as it
// is added, which costs the start some milliseconds for sizes a window
// seldom shows (Windows asks for two).
QIcon application_icon();

// An icon over picture files of known square sizes (side -> file), read on
// demand and kept once read. A size with no file of its own is drawn from
// the next larger one, scaled down (or the largest, scaled up).
QIcon icon_from_files(std::map<int, QString> files);

}  // namespace dorvane::app
