#include "displaycheck.h"

#include "systemlog.h"

#include <QMutexLocker>
#include <QStringList>

#include <atomic>
#include <unistd.h>

namespace {

std::atomic<DisplayCheck *> activeCheck = nullptr;

// What Qt 6 says, fatally, when it has tried every platform plugin it was allowed to.
const QLatin1String noPlatformPlugin("no Qt platform plugin could be initialized");

} // namespace

DisplayCheck::DisplayCheck()
{
    activeCheck = this;
    m_previous = qInstallMessageHandler(&DisplayCheck::handle);
}

DisplayCheck::~DisplayCheck()
{
    qInstallMessageHandler(m_previous);
    activeCheck = nullptr;
    std::vector<HeldMessage> held;
    {
        QMutexLocker lock(&m_mutex);
        held.swap(m_held);
    }
    for (const HeldMessage &message : held)
        emitAgain(message);
}

void DisplayCheck::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    DisplayCheck *check = activeCheck;
    if (!check)
        return;
    if (type == QtFatalMsg && text.contains(noPlatformPlugin))
        check->giveUp(text);
    HeldMessage message{type, context.category, context.file, context.function, context.line, text};
    if (type == QtFatalMsg) {
        // Any other fatal message ends the process as it would have without us.
        qInstallMessageHandler(check->m_previous);
        emitAgain(message);
    }
    QMutexLocker lock(&check->m_mutex);
    check->m_held.push_back(std::move(message));
}

void DisplayCheck::giveUp(const QString &fatalText)
{
    // The platform plugins say what failed ("could not connect to display :97");
    // qt.qpa.plugin only adds that a plugin did not load, unless none was found at all.
    QStringList why;
    QStringList loading;
    {
        QMutexLocker lock(&m_mutex);
        for (const HeldMessage &message : m_held) {
            if (message.category == "qt.qpa.plugin")
                loading << message.text.trimmed();
            else if (message.category.startsWith("qt.qpa."))
                why << message.text.trimmed();
        }
    }
    if (why.isEmpty())
        why = loading;
    if (why.isEmpty())
        why << fatalText.section(QLatin1Char('.'), 0, 0).trimmed();
    systemLog(QStringLiteral("cannot open a display: %1; set DISPLAY or WAYLAND_DISPLAY")
                  .arg(why.join(QLatin1String("; "))));
    // Nothing of the half-made application is worth running down.
    ::_exit(1);
}

void DisplayCheck::emitAgain(const HeldMessage &message)
{
    QMessageLogger logger(message.file.constData(), message.line, message.function.constData(),
                          message.category.isEmpty() ? "default" : message.category.constData());
    switch (message.type) {
    case QtDebugMsg:
        logger.debug("%s", qUtf8Printable(message.text));
        break;
    case QtInfoMsg:
        logger.info("%s", qUtf8Printable(message.text));
        break;
    case QtWarningMsg:
        logger.warning("%s", qUtf8Printable(message.text));
        break;
    case QtCriticalMsg:
        logger.critical("%s", qUtf8Printable(message.text));
        break;
    case QtFatalMsg:
        logger.fatal("%s", qUtf8Printable(message.text));
    }
}
