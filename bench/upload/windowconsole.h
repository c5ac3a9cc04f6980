#pragma once

#include "uploadconsole.h"

#include <QPlainTextEdit>

// A shown QPlainTextEdit laid out like the window's upload console.
class WindowConsole : public QPlainTextEdit
{
public:
    WindowConsole()
    {
        setReadOnly(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFont(UploadConsole::font());
        resize(900, 600);
        show();
    }
};
