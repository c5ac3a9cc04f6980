#pragma once

#include <QObject>

class QWidget;

// A wheel turned to scroll past a choice must not change it: a guarded widget takes the
// wheel only once the user has given it the focus.
class WheelGuard : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The widget is not owned; the guard may outlive it.
    void guard(QWidget *widget);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
