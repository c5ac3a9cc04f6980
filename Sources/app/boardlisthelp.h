#pragma once

#include <QCoreApplication>
#include <QString>

class QWidget;

// Help ▸ Board List: where the file is that gives the boards offered, and how to add one.
class BoardListHelp
{
    Q_DECLARE_TR_FUNCTIONS(BoardListHelp)
public:
    // A window-modal box of plain text over parent, which a screen reader reads whole
    // (its accessible description is the same text). catalogue is the path the app
    // reads; where it is a link, as an installed catalogue is, the box names the file it
    // leads to, the one to edit. One box at a time: a second request raises the open one.
    static void show(const QString &catalogue, QWidget *parent);

private:
    static QString text(const QString &catalogue);
};
