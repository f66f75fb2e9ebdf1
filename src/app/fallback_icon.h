#pragma once

#include <QChar>
#include <QImage>
#include <filesystem>
#include <optional>

// The letter icon that the tray shows when there is no usable logo. UI
// thread only (fonts).
namespace dorvane::app {

// The TrueType file "arial.ttf" among the system's font folders, if any.
std::optional<std::filesystem::path> find_arial_ttf();

// A white 64 x 64 RGB image with the letter in black at 40 px: "arial.ttf"
// when it can be loaded, else the default font; centred by the letter's
// measured bounding box, with the box's own offsets kept, as drawing from
// the top-left of the line does.
QImage draw_letter_icon(QChar letter);

}  // namespace dorvane::app
