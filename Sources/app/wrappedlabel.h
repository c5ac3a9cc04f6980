#pragma once

#include <QLabel>

// A word-wrapped label exactly as high as its lines at its width. QLabel asks for its
// text squeezed to a quarter of a line's width, and the layout gives it that height.
class WrappedLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

    // Call after setText(); a resize refits by itself. An empty label keeps its height.
    void fitToLines();

protected:
    void resizeEvent(QResizeEvent *event) override;
};
