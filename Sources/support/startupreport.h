#pragma once

class AppPaths;

// What the app found through its installed layout at start: the catalogue, our string
// table for the user's locale, the programmer and its configuration, one line each in
// the logging category "dereriv.startup". The category is off unless asked for
// (QT_LOGGING_RULES="dereriv.startup.info=true"), so an installation can be checked
// from outside without a word in the everyday log.
void reportStartup(const AppPaths &paths, int profileCount, bool translationsLoaded);
