#include "displaycheck.h"

#include "systemlog.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <unistd.h>

namespace {

std::atomic<DisplayCheck *> activeCheck = nullptr;

// What Qt 6 says, fatally, when it has tried every platform plugin it was allowed to.
constexpr QLatin1String noPlatformPlugin("no Qt platform plugin could be initialized");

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

namespace {

// Environment values and Qt's texts, on one line and of a sane length.
QString oneLine(const QString &text)
{
    constexpr qsizetype maxLength = 200;
    QString line = text.simplified();
    if (line.size() > maxLength)
        line = line.left(maxLength) + QStringLiteral("…");
    return line;
}

// What a platform plugin reaches for, in the user's terms.
QString displayTried(const QString &plugin)
{
    if (plugin.startsWith(QLatin1String("wayland"))) {
        // The Wayland client library's own default when WAYLAND_DISPLAY is not set.
        const QString name = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                 ? QStringLiteral("wayland-0")
                                 : qEnvironmentVariable("WAYLAND_DISPLAY");
        return QStringLiteral("Wayland display \"%1\"").arg(oneLine(name));
    }
    if (plugin == QLatin1String("xcb")) {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return QStringLiteral("X display (DISPLAY is not set)");
        return QStringLiteral("X display \"%1\"").arg(oneLine(qEnvironmentVariable("DISPLAY")));
    }
    return QStringLiteral("platform \"%1\"").arg(oneLine(plugin));
}

// The Debian package that holds a platform plugin, for the ones a desktop uses.
QString packageOf(const QString &plugin)
{
    if (plugin.startsWith(QLatin1String("wayland")))
        return QStringLiteral("qt6-wayland");
    if (plugin == QLatin1String("xcb"))
        return QStringLiteral("qt6-qpa-plugins");
    return {};
}

} // namespace

void DisplayCheck::giveUp(const QString &fatalText)
{
    // Qt tries the platform plugins one after the other: each that is missing gets one
    // "Could not find" line; each that fails says why in its own words and then gets a
    // "Could not load ... even though it was found" line.
    static const QRegularExpression notFound(
        QStringLiteral("^Could not find the Qt platform plugin \"([^\"]*)\""));
    static const QRegularExpression notLoaded(
        QStringLiteral("^Could not load the Qt platform plugin \"([^\"]*)\""));
    QStringList attempts;
    QStringList why;
    {
        QMutexLocker lock(&m_mutex);
        for (const HeldMessage &message : m_held) {
            const QString text = message.text.trimmed();
            if (message.category == "qt.qpa.plugin") {
                if (const auto match = notFound.match(text); match.hasMatch()) {
                    const QString plugin = match.captured(1);
                    const QString package = packageOf(plugin);
                    attempts << QStringLiteral("%1: Qt's \"%2\" platform plugin is not installed%3")
                                    .arg(displayTried(plugin), oneLine(plugin),
                                         package.isEmpty()
                                             ? QString()
                                             : QStringLiteral(" (package %1)").arg(package));
                    why.clear();
                } else if (const auto match = notLoaded.match(text); match.hasMatch()) {
                    const QString reason = why.isEmpty() ? QStringLiteral("it did not start")
                                                         : why.join(QLatin1String(", "));
                    attempts << QStringLiteral("%1: %2").arg(displayTried(match.captured(1)),
                                                             reason);
                    why.clear();
                }
            } else if (message.type != QtFatalMsg && !text.isEmpty()) {
                why << oneLine(text);
            }
        }
    }
    if (attempts.isEmpty()) // not Qt's usual story: its own words, then
        attempts << (why.isEmpty() ? oneLine(fatalText.section(QLatin1Char('.'), 0, 0))
                                   : why.join(QLatin1String(", ")));
    QString line = QStringLiteral("cannot open a display: ") + attempts.join(QLatin1String("; "));
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        line += QStringLiteral("; set DISPLAY or WAYLAND_DISPLAY");
    systemLog(line);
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
