#include "announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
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
    // Beside the message, in the status line, where Orca names no role before the words.
    m_politeLabel = new QLabel(messageLabel->parentWidget());
    m_politeLabel->setObjectName(QStringLiteral("politeAnnouncer"));
    m_politeLabel->setTextFormat(Qt::PlainText);
    m_politeLabel->setProperty(announcedProperty, true);
    m_politeLabel->hide();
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
