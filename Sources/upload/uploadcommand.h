#pragma once

#include <QStringList>

class Device;

// avrdude's eight arguments for writing hexPath into flash, each one argv element.
QStringList avrdudeArguments(const Device &device, const QString &portPath, const QString &hexPath);
