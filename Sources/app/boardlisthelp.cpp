#include "boardlisthelp.h"

#include "visibletext.h"

#include <QFileInfo>
#include <QMessageBox>

namespace {

// The file to edit: an installed catalogue is a link into /etc.
QString fileToEdit(const QString &catalogue)
{
    const QFileInfo info(catalogue);
    if (!info.isSymLink())
        return catalogue;
    const QString real = info.canonicalFilePath();
    return real.isEmpty() ? info.symLinkTarget() : real;
}

} // namespace

QString BoardListHelp::text(const QString &catalogue)
{
    const QString file = fileToEdit(catalogue);
    const QString shown = visibleText(file);
    // A file of the user's own (a build tree's) needs no root to edit.
    const QString edit = QFileInfo(file).isWritable()
                             ? tr("edit that file")
                             : tr("edit that file as root, or with sudo (sudo nano %1)").arg(shown);
    return tr("The boards Dereriv offers come from the board list, %1.").arg(shown) +
           QStringLiteral("\n\n") +
           tr("To add a board, %1: copy one entry of its \"devices\" list, set its \"name\" and "
              "what avrdude is given (\"device\", the part; \"programmer\"; \"baud\") to your "
              "board's, save the file and start Dereriv again.")
               .arg(edit) +
           QStringLiteral("\n\n") +
           tr("\"avrdude -p ?\" lists the part names and \"avrdude -c ?\" the programmer types. "
              "An entry Dereriv cannot use is left out, and the system log says why "
              "(journalctl -t dereriv).");
}

void BoardListHelp::show(const QString &catalogue, QWidget *parent)
{
    const QLatin1String name("boardListHelp");
    if (auto *open = parent->findChild<QMessageBox *>(name)) {
        open->raise();
        open->activateWindow();
        return;
    }
    const QString text = BoardListHelp::text(catalogue);
    auto *box =
        new QMessageBox(QMessageBox::NoIcon, tr("Board List"), text, QMessageBox::Close, parent);
    box->setObjectName(name);
    box->setTextFormat(Qt::PlainText);
    // The path is there to be copied, with the keyboard too.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setAccessibleName(box->windowTitle());
    box->setAccessibleDescription(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and without a nested event loop.
    box->open();
}
