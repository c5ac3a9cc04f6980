#include "wrappedlabel.h"

void WrappedLabel::fitToLines()
{
    if (text().isEmpty())
        return;
    // Measured without the height it was given last, which the label would count in.
    const QRect room = contentsRect();
    const int fitted =
        fontMetrics()
            .boundingRect(QRect(0, 0, room.width(), QWIDGETSIZE_MAX), Qt::TextWordWrap, text())
            .height() +
        height() - room.height();
    if (minimumHeight() != fitted || maximumHeight() != fitted)
        setFixedHeight(fitted);
}

void WrappedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fitToLines();
}
