#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <vector>

// Guards the making of the QApplication. Without a usable display Qt prints several lines,
// advises reinstalling, and aborts, leaving a core; the user's fault is only a missing or
// silent DISPLAY/WAYLAND_DISPLAY. While a DisplayCheck exists, Qt's messages are held
// back; should no platform plugin start, the platform's own complaint becomes the one
// line "dereriv: cannot open a display: <why>; set DISPLAY or WAYLAND_DISPLAY" and the
// process exits with status 1. Destroyed once the QApplication exists, it passes what it
// held on, in order, to the handler that was there before. At most one exists at a time.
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
