#pragma once

#include <QString>

#include <functional>

// One diagnostic line to the system log (syslog, identifier "dereriv") and to stderr.
// Callable from any thread; each call is one line.
void systemLog(const QString &line);

using LogSink = std::function<void(const QString &line)>;

// Replaces where lines go (tests capture them here). An empty sink restores
// syslog and stderr. Returns the sink that was installed before.
LogSink setLogSink(LogSink sink);
