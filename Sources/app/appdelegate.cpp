/*
 * Links the application's quit and the window's file drags to the port manager and the system log.
 * Both objects are handed in after construction, the window before awakeFromNib(), or drops stay
 * off.
 */
#include "appdelegate.h"

#include "serialportmanager.h"
#include "systemlog.h"

#include <QApplication>
#include <QMainWindow>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

AppDelegate::AppDelegate(QObject *parent) : QObject(parent)
{
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

void AppDelegate::awakeFromNib()
{
    systemLog(QStringLiteral("awaking from nib"));
    if (m_window)
        m_window->setAcceptDrops(true);
    // Closing the last window thus leads to aboutToQuit, which closes the ports.
    qApp->setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
}

bool AppDelegate::carriesFileNames(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    // One local file is enough; web links beside it are skipped when the names are logged.
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

Qt::DropAction AppDelegate::draggingEntered(const QMimeData *)
{
    systemLog(QStringLiteral("drag enter"));
    return Qt::CopyAction;
}

void AppDelegate::prepareForDragOperation(const QMimeData *data)
{
    systemLog(QStringLiteral("prepare for drag"));
    QStringList names;
    if (data) {
        for (const QUrl &url : data->urls())
            if (url.isLocalFile())
                names << url.toLocalFile();
    }
    // Without names, one empty pair of quotes is logged.
    systemLog(QStringLiteral("(\n    \"%1\"\n)").arg(names.join(QStringLiteral("\",\n    \""))));
}

void AppDelegate::applicationWillTerminate()
{
    // Unlike the window's, this pointer does not clear itself: the manager must live until the
    // quit.
    if (m_serialPortManager)
        m_serialPortManager->closeAllForQuit();
}
