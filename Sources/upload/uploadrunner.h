#pragma once

#include <QObject>
#include <QStringList>

class QPlainTextEdit;
class QThread;

// Runs avrdude children and streams their merged output into the upload console.
// Placeholder: starts nothing yet.
class UploadRunner : public QObject
{
    Q_OBJECT
public:
    explicit UploadRunner(QObject *parent = nullptr);
    ~UploadRunner() override;

    // The background thread on which children's output is read.
    QThread *backgroundThread() const { return m_thread; }

    void setConsole(QPlainTextEdit *console) { m_console = console; }

    // One child per call; several may run at once.
    void start(const QString &program, const QString &workingDirectory,
               const QStringList &arguments);

    // Appends one line of our own (not the child's) to the console.
    void appendNotice(const QString &line);

private:
    QThread *m_thread = nullptr;
    QPlainTextEdit *m_console = nullptr;
};
