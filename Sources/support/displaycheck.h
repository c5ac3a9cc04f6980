#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <vector>

// Guards the making of the QApplication. Without a usable display Qt prints several lines,
// advises reinstalling, and aborts, leaving a core; the user's fault is only a missing or
// silent display, or a missing platform plugin. While a DisplayCheck exists, Qt's messages
// are held back; should no platform plugin start, they become the one line
// "dereriv: cannot open a display: <tried>: <why>; ..." naming each display Qt tried
// (Wayland first when WAYLAND_DISPLAY is set, then X) and why it failed, a plugin that is
// not installed among the reasons, ending "; set DISPLAY or WAYLAND_DISPLAY" when neither
// is set; the process exits with status 1. Destroyed once the QApplication exists, it
// passes what it held on, in order, to the handler that was there before. At most one
// exists at a time.
class DisplayCheck
{
public:
    DisplayCheck();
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
