#pragma once

#include "uploadconsole.h"
#include "uploadrunner.h"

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

    // Shows every upload's output of the runner, as the window does.
    void follow(UploadRunner &runner)
    {
        QObject::connect(&runner, &UploadRunner::textRead, &m_console,
                         [this](int, const QString &text) { m_console.append(text); });
    }

private:
    UploadConsole m_console{this};
};
