#pragma once

#include <QObject>

class QAction;
class QKeyEvent;
class QMainWindow;
class QMouseEvent;
class QWidget;

// Keeps from Stop what was meant for a list, a menu, a dialog or a tooltip: its key
// (Escape, which also closes each of them) and the click that closes an open list or
// menu, which Qt would otherwise give again to Stop under it. It watches the
// application, as neither reaches Stop itself: the key comes to the focus widget as a
// shortcut override, the click to the open popup.
class StopGuard : public QObject
{
    Q_OBJECT
public:
    // Main thread. Installs itself on the application and is a child of window; stop's
    // key is read at each press, so a changed shortcut is guarded too.
    StopGuard(QMainWindow *window, QAction *stop, QWidget *stopButton);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Only with none of those in the way is the key Stop's.
    bool keyIsForTheWindow() const;
    // True when the key was Stop's but was meant for something else: it is then taken
    // as a plain key press by that.
    bool holdBackKey(QKeyEvent *key) const;
    void keepClickFromStop(const QMouseEvent *press) const;

    QMainWindow *m_window = nullptr;
    QAction *m_stop = nullptr;
    QWidget *m_stopButton = nullptr;
};
