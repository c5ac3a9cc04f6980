#include "announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>

namespace {

const char *const announcedProperty = "derer_announced";

// The label's text and nothing else: a description would be said after every message,
// and without one a reader is given the tooltip's markup. Before Qt 6.8 a notification,
// which Orca speaks as it shows.
class AnnouncedLabelAccessible : public QAccessibleWidget
{
public:
    explicit AnnouncedLabelAccessible(QLabel *label)
        : QAccessibleWidget(label,
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
                            QAccessible::Notification
#else
                            QAccessible::StaticText
#endif
          )
    {
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<QLabel *>(widget())->text();
        if (t == QAccessible::Description)
            return {};
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *announcedLabelAccessible(const QString &, QObject *object)
{
    if (auto *label = qobject_cast<QLabel *>(object);
        label && label->property(announcedProperty).toBool())
        return new AnnouncedLabelAccessible(label);
    return nullptr;
}

#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
// Beside the message, in the status line, where Orca names no role before the words.
QLabel *hiddenAnnouncedLabel(QLabel *messageLabel, const QString &name)
{
    auto *label = new QLabel(messageLabel->parentWidget());
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setProperty(announcedProperty, true);
    label->hide();
    return label;
}

// Whether the key being pressed in a choice types: a closed choice of Qt 6.4 searches
// with its hidden list, whose new row Qt gives Orca 43 the focus of, and Orca says it.
class TypingWatch : public QObject
{
public:
    using QObject::QObject;
    bool typing() const { return m_typing; }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            m_typing = !static_cast<QKeyEvent *>(event)->text().isEmpty();
        else if (event->type() == QEvent::KeyRelease)
            m_typing = false;
        return false;
    }

private:
    bool m_typing = false;
};

void showAnew(QLabel *label)
{
    QAccessibleEvent hidden(label, QAccessible::ObjectHide);
    QAccessible::updateAccessibility(&hidden);
    QAccessibleEvent shown(label, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}
#else
void announce(QObject *about, const QString &text, QAccessible::AnnouncementPoliteness politeness)
{
    QAccessibleAnnouncementEvent announcement(about, text);
    announcement.setPoliteness(politeness);
    QAccessible::updateAccessibility(&announcement);
}
#endif

} // namespace

Announcer::Announcer(QWidget *window, QLabel *messageLabel)
    : QObject(window), m_window(window), m_messageLabel(messageLabel)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(announcedLabelAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Set before a reader first asks for the label, so that its interface is ours.
    m_messageLabel->setProperty(announcedProperty, true);
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    m_politeLabel = hiddenAnnouncedLabel(messageLabel, QStringLiteral("politeAnnouncer"));
    // A label of its own: Orca reads a label's text when it comes to its showing, so a
    // board line said just after would otherwise be read twice and the value never.
    m_valueLabel = hiddenAnnouncedLabel(messageLabel, QStringLiteral("valueAnnouncer"));
#endif
}

void Announcer::sayMessage(const QString &message)
{
    if (message.isEmpty())
        return;
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    showAnew(m_messageLabel);
#else
    announce(m_messageLabel, message, QAccessible::AnnouncementPoliteness::Assertive);
#endif
}

void Announcer::sayPolitely(QWidget *about, const QString &text)
{
    if (text.isEmpty() || !m_window->isActiveWindow())
        return;
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    Q_UNUSED(about);
    m_politeLabel->setText(text);
    showAnew(m_politeLabel);
#else
    announce(about, text, QAccessible::AnnouncementPoliteness::Polite);
#endif
}

void Announcer::sayValueChanges(QComboBox *choice)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Orca 43 looks for a combo box's value in its AT-SPI selection, which Qt 6.4 does not
    // give, ignores its name change, and is sent its description change without the text.
    auto *typing = new TypingWatch(choice);
    choice->installEventFilter(typing);
    connect(choice, &QComboBox::currentIndexChanged, this, [this, choice, typing] {
        // From the open list Orca reads each row it moves to, and the focus coming back
        // to the choice says its value.
        if (!choice->hasFocus() || QApplication::activePopupWidget() || typing->typing() ||
            choice->currentText().isEmpty())
            return;
        m_valueLabel->setText(choice->currentText());
        showAnew(m_valueLabel);
    });
#else
    Q_UNUSED(choice);
#endif
}
