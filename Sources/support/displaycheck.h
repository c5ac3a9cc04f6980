#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <vector>

// Guards the making of the QApplication: without a usable display Qt prints several
// lines, advises reinstalling and aborts with a core, for what is only a missing or
// silent display or platform plugin. At most one at a time, on the main thread.
class DisplayCheck
{
public:
    // Holds Qt's messages back. Should no platform plugin start, they become one line,
    // "dereriv: cannot open a display: <tried>: <why>; ...", for each display tried
    // (Wayland first when WAYLAND_DISPLAY is set, then X; a plugin not installed among
    // the reasons), ending "; set DISPLAY or WAYLAND_DISPLAY" when neither is set, and the
    // process exits with status 1.
    DisplayCheck();
    // Once the QApplication exists: what was held goes, in order, to the handler before.
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck &) = delete;
    DisplayCheck &operator=(const DisplayCheck &) = delete;

private:
    struct HeldMessage
    {
        QtMsgType type = QtDebugMsg;
        QByteArray category;
        QByteArray file;
        QByteArray function;
        int line = 0;
        QString text;
    };

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);
    [[noreturn]] void giveUp(const QString &fatalText);
    static void emitAgain(const HeldMessage &message);

    QtMessageHandler m_previous = nullptr;
    QMutex m_mutex;
    std::vector<HeldMessage> m_held;
};
