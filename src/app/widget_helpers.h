#pragma once

#include <QString>
#include <Qt>
#include <string>

class QAbstractScrollArea;
class QScrollBar;
class QWidget;

// Small layout helpers the window's parts share. UI thread only.
namespace dorvane::app {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// Sets the dynamic property "role" that the style sheet selects on.
void set_role(QWidget* w, const char* role);

// A transparent holder that gives w the margins around it (the holder shows
// its parent's background through, as padding around a widget does).
QWidget* padded(QWidget* w, int left, int top, int right, int bottom, Qt::Alignment align = {});

// The scroll area's own vertical bar stays hidden and bar, placed beside it,
// mirrors it both ways, so that list and bar scroll together. With
// only_when_needed the bar shows only while there is something to scroll.
void link_scroll_bar(QAbstractScrollArea* area, QScrollBar* bar, bool only_when_needed = false);

}  // namespace dorvane::app
