#pragma once

#include <QString>

#include <functional>

class QWidget;

// The application from its first line to its last, as the dereriv executable runs it:
// its standard descriptors, the display check, the string tables, the termination
// signals, the shell and its window, and the event loop. Returns the exit status.
//   prefix: the installation whose resources to use; empty, the executable's own.
//   beforeShow: called with the window just before it is first shown, for benchmarks
//   that time the start-up as it is.
int runApplication(int argc, char *argv[], const QString &prefix = QString(),
                   const std::function<void(QWidget *window)> &beforeShow = {});
