#pragma once

#include <QLabel>

// A line that a device's own words fill at any length: shown cut with "…" at the
// label's width, cut again at each resize, so it never widens the window.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

    // The whole text; text() is what of it fits.
    void setFullText(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_fullText;
};
