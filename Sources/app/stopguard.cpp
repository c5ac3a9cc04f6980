/*
 * Looks at key and mouse presses before their receivers do. A matching shortcut override is
 * accepted and swallowed, so Qt delivers an ordinary key press instead of triggering the action. A
 * mouse press is passed on in every case, with at most the open popup marked.
 */
#include "stopguard.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QToolTip>

StopGuard::StopGuard(QMainWindow *window, QAction *stop, QWidget *stopButton)
    : QObject(window), m_window(window), m_stop(stop), m_stopButton(stopButton)
{
    qApp->installEventFilter(this);
}

bool StopGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && holdBackKey(static_cast<QKeyEvent *>(event)))
        return true;
    if (event->type() == QEvent::MouseButtonPress)
        keepClickFromStop(static_cast<QMouseEvent *>(event));
    return QObject::eventFilter(watched, event);
}

bool StopGuard::keyIsForTheWindow() const
{
    return QApplication::activeWindow() == m_window && !QApplication::activePopupWidget() &&
           !QApplication::activeModalWidget() && !QToolTip::isVisible() &&
           QApplication::focusWidget() != m_window->menuBar();
}

bool StopGuard::holdBackKey(QKeyEvent *key) const
{
    const QKeySequence stopKey = m_stop->shortcut();
    // A shortcut of several strokes, such as Ctrl+K, Ctrl+S, never equals the single one pressed
    // here, so it is not held back.
    if (stopKey.isEmpty() || QKeySequence(key->keyCombination()) != stopKey || keyIsForTheWindow())
        return false;
    // A tooltip takes no keys here, so it is closed as the user asked.
    if (QToolTip::isVisible())
        QToolTip::hideText();
    key->accept();
    return true;
}

void StopGuard::keepClickFromStop(const QMouseEvent *press) const
{
    QWidget *popup = QApplication::activePopupWidget();
    if (!popup)
        return;
    // The event's local position belongs to the widget that received it; the global one can be
    // mapped into the button.
    const QPoint at = press->globalPosition().toPoint();
    if (m_stopButton->isVisible() && m_stopButton->rect().contains(m_stopButton->mapFromGlobal(at)))
        popup->setAttribute(Qt::WA_NoMouseReplay);
}
