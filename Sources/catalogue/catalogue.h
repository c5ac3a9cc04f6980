#pragma once

#include "device.h"

#include <QString>

#include <vector>

// Reads the device catalogue once. Every element of its "devices" array gives one
// profile, in file order, duplicates included. A catalogue that cannot be used
// (missing, unreadable, not UTF-8, not JSON, no "devices" array, or no entries) gives
// an empty list and exactly one log line naming the file and the fault.
std::vector<Device> loadCatalogue(const QString &path);
