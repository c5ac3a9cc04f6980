#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

class QComboBox;
class QLabel;
class QWidget;

// Speaks a window's words to a screen reader without moving the focus. From Qt 6.8 an
// AT-SPI announcement; before it, a notification that shows anew, the one thing Orca
// before 44 speaks of an object that has no focus (an alert shown again it does not).
// A label of the window's, made a notification for readers of Qt before 6.8, says the
// window's messages; a hidden one of its own says what is polite. Main thread only.
class Announcer : public QObject
{
    Q_OBJECT
public:
    // The label's text is said assertively by sayMessage(); the label is not owned.
    Announcer(QWidget *window, QLabel *messageLabel);

    // The message label's new text, said even when it is the same one again.
    void sayMessage(const QString &message);
    // Said once the reader is done with what it says, and only while the window is
    // the active one: a board plugged behind another window is news for that one.
    // The texts given in one turn of the event loop are said as one, in order.
    void sayPolitely(QWidget *about, const QString &text);
    // The choice's new value, said as it changes while the choice has the focus and its
    // list is closed (Up, Down, Home, End, typing): Qt from 6.8 has the choice tell it
    // itself. The choice is not owned.
    void sayValueChanges(QComboBox *choice);

private:
    void sayWhatWaits();

    QPointer<QWidget> m_politeAbout;
    QStringList m_politeWaiting;
    QWidget *m_window = nullptr;
    QLabel *m_messageLabel = nullptr;
    QLabel *m_politeLabel = nullptr;
    QLabel *m_valueLabel = nullptr;
};
