/*
 * Cuts the label's text afresh from the stored whole, so widening brings words back.
 */
#include "elidedlabel.h"

void ElidedLabel::setFullText(const QString &text)
{
    // Stored first, as elide() reads it.
    m_fullText = text;
    elide();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    setText(fontMetrics().elidedText(m_fullText, Qt::ElideRight, width()));
}
