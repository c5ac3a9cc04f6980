#pragma once

class AppPaths;

// Loads our string table for the user's locale (QLocale()) from
// AppPaths::translationsDir(), and Qt's own for the dialogs Qt draws, into the
// application. Texts without a translation stay English. Returns whether ours was found.
// Call after the application object exists and before any window is made.
bool installTranslations(const AppPaths &paths);
