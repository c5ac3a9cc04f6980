// The application's start-up as the dereriv executable runs it, reporting at its first
// paint (see firstpaint.h) with the number of profiles listed. An optional first
// argument is the installation prefix to run from (the driver makes one with another
// catalogue); by default, the build tree's.
#include "application.h"
#include "firstpaint.h"

#include <QComboBox>

int main(int argc, char *argv[])
{
    const QString prefix = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    return runApplication(argc, argv, prefix, [](QWidget *window) {
        new FirstPaint(window, [window] {
            const auto *profiles = window->findChild<QComboBox *>(QStringLiteral("deviceComboBox"));
            return profiles ? profiles->count() : 0;
        });
    });
}
