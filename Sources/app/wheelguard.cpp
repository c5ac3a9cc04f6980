#include "wheelguard.h"

#include <QEvent>
#include <QWidget>

void WheelGuard::guard(QWidget *widget)
{
    widget->installEventFilter(this);
}

bool WheelGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Wheel && !static_cast<QWidget *>(watched)->hasFocus()) {
        // Left to the widgets under it: the window scrolls, the choice stays.
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
