#include "announcer.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>

#include <utility>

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

// Qt's update handler is a plain function: what it passes events on to lives here.
QAccessible::UpdateHandler s_handlerBeforeTyping = nullptr;

void passOnAllButHiddenListsFocus(QAccessibleEvent *event)
{
    const auto *list = qobject_cast<QAbstractItemView *>(event->object());
    if (event->type() == QAccessible::Focus && list && !list->isVisible())
        return;
    if (s_handlerBeforeTyping) {
        s_handlerBeforeTyping(event);
        return;
    }
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(passOnAllButHiddenListsFocus);
}

// Qt 6.4 searches what is typed in a closed choice with its hidden list, and tells the
// reader that each row it lands on takes the focus: Orca 43 would say "List with 37
// items.", leave the choice for a list no one sees and hear of no change of the choice.
// While a typed key searches, that focus is not passed on.
class TypingMute : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const auto *choice = qobject_cast<QComboBox *>(watched);
        if (m_muting || !choice || event->type() != QEvent::KeyPress || choice->isEditable() ||
            static_cast<QKeyEvent *>(event)->text().isEmpty() || QApplication::activePopupWidget())
            return false;
        m_muting = true;
        s_handlerBeforeTyping = QAccessible::installUpdateHandler(passOnAllButHiddenListsFocus);
        QCoreApplication::sendEvent(watched, event);
        QAccessible::installUpdateHandler(s_handlerBeforeTyping);
        s_handlerBeforeTyping = nullptr;
        m_muting = false;
        return true;
    }

private:
    bool m_muting = false;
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

// One text of sentences, so that each still ends where it ended.
QString asSentences(const QStringList &texts)
{
    QString said;
    for (const QString &text : texts) {
        if (!said.isEmpty()) {
            if (!QStringLiteral(".!?…").contains(said.back()))
                said += QLatin1Char('.');
            said += QLatin1Char(' ');
        }
        said += text;
    }
    return said;
}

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
    // What changes together, as a board line and the hint it brings, is said as one, in
    // order. Orca 48 drops an announcement that comes within 0.1 s of the one before from
    // the same program and cuts off what it is saying with the next; Orca 43 reads the
    // label only when it comes to its event, by then with the last text.
    if (m_politeWaiting.isEmpty()) {
        m_politeAbout = about;
        QTimer::singleShot(0, this, &Announcer::sayWhatWaits);
    }
    m_politeWaiting << text;
}

void Announcer::sayWhatWaits()
{
    const QString said = asSentences(std::exchange(m_politeWaiting, {}));
    if (!m_window->isActiveWindow())
        return;
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    m_politeLabel->setText(said);
    showAnew(m_politeLabel);
#else
    if (m_politeAbout)
        announce(m_politeAbout, said, QAccessible::AnnouncementPoliteness::Polite);
#endif
}

void Announcer::sayValueChanges(QComboBox *choice)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Orca 43 looks for a combo box's value in its AT-SPI selection, which Qt 6.4 does not
    // give, ignores its name change, and is sent its description change without the text.
    choice->installEventFilter(new TypingMute(choice));
    connect(choice, &QComboBox::currentIndexChanged, this, [this, choice] {
        // From the open list Orca reads each row it moves to, and the focus coming back
        // to the choice says its value.
        if (!choice->hasFocus() || QApplication::activePopupWidget() ||
            choice->currentText().isEmpty())
            return;
        m_valueLabel->setText(choice->currentText());
        showAnew(m_valueLabel);
    });
#else
    Q_UNUSED(choice);
#endif
}
