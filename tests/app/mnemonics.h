#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QStringList>
#include <QWidget>

// The texts that give a window its Alt+letter keys: labels, buttons and menu titles.
inline QStringList mnemonicTextsOf(const QWidget *window)
{
    QStringList texts;
    for (const QLabel *label : window->findChildren<QLabel *>())
        if (label->window() == window)
            texts << label->text();
    for (const QAbstractButton *button : window->findChildren<QAbstractButton *>())
        if (button->window() == window)
            texts << button->text();
    for (const QMenuBar *bar : window->findChildren<QMenuBar *>())
        for (const QAction *action : bar->actions())
            texts << action->text();
    return texts;
}

// The items of one menu: their letters work while that menu is open.
inline QStringList itemTextsOf(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

// Each letter that more than one text marks with "&" (a "&&" is a plain ampersand),
// compared without regard to case, as "p: Serial &port:, Device &profile:".
inline QStringList mnemonicClashes(const QStringList &texts)
{
    QMap<QString, QStringList> owners;
    for (const QString &text : texts) {
        for (qsizetype i = 0; i + 1 < text.size(); ++i) {
            if (text.at(i) != QLatin1Char('&'))
                continue;
            if (text.at(i + 1) != QLatin1Char('&'))
                owners[text.at(i + 1).toLower()] << text;
            ++i;
        }
    }
    QStringList clashes;
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        if (it.value().size() > 1)
            clashes << it.key() + QStringLiteral(": ") + it.value().join(QStringLiteral(", "));
    return clashes;
}
