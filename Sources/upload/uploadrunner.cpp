#include "uploadrunner.h"

#include <QPlainTextEdit>
#include <QThread>

UploadRunner::UploadRunner(QObject *parent) : QObject(parent), m_thread(new QThread(this))
{
    m_thread->setObjectName(QStringLiteral("bgQueue"));
    m_thread->start(QThread::LowPriority);
}

UploadRunner::~UploadRunner()
{
    m_thread->quit();
    m_thread->wait();
}

void UploadRunner::start(const QString &, const QString &, const QStringList &) {}

void UploadRunner::appendNotice(const QString &line)
{
    if (m_console)
        m_console->appendPlainText(line);
}
