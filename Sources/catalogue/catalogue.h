#pragma once

#include "device.h"

#include <QString>

#include <vector>

// The largest catalogue read: room for thousands of boards, and a bound on what a
// damaged or hostile file can make the app allocate.
inline constexpr qint64 catalogueSizeCap = 1024 * 1024;

// Reads the device catalogue once. Every element of its "devices" array gives one
// profile, in file order, duplicates included. A catalogue that cannot be used
// (missing, unreadable, not a regular file, larger than the cap, not UTF-8, not JSON,
// no "devices" array, or no entries) gives an empty list and exactly one log line
// naming the file and the fault. An entry with a control character (a NUL, a newline,
// an escape) in a value the profile reads is left out, with one log line naming the
// file, the entry and its fault; the other entries still give their profiles. So is
// an entry whose optional "usb" member is not a list of "vvvv:pppp" hex ids, and one
// whose optional "reset" is anything but "1200-baud touch". When every entry is left
// out, one more line says that none is usable. Never blocks: a FIFO or a device node
// in its place is refused, not read. The lines name path as given and, where it is a
// symbolic link, as an installed catalogue is, the file it leads to ("/a, a link to /b,
// is not a regular file"). Should it give no profile, whyNone (if given) gets the last
// line's words after "Device catalogue" and before "; no device profiles are available",
// and, when every entry was left out, where the lines about them are.
std::vector<Device> loadCatalogue(const QString &path, QString *whyNone = nullptr);
