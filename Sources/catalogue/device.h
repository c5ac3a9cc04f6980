#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// One device profile from the catalogue: a plain value, any thread. It keeps its entry
// (implicitly shared) and reads a field when asked, as making five strings for each of
// thousands of entries up front was most of a large catalogue's load time.
class Device
{
public:
    Device() = default;
    explicit Device(const QJsonObject &entry);

    // Each a null QString when the entry lacks the member; a JSON whole number gives its
    // decimal digits, so "baud": 57600 and "baud": "57600" are the same profile.
    QString name() const;
    QString chip() const;
    QString device_type() const; // the entry's "device" member
    QString baud() const;
    QString programmer() const;
    // The USB ids ("vvvv:pppp", lower-case hex) of the boards this profile fits, from the
    // optional "usb" member; none when the entry lists none. The catalogue's loader has
    // left out every entry whose list is malformed.
    QStringList usb() const;
    // Whether the profile lists that id; letter case does not count.
    bool fitsUsb(const QString &vendorId, const QString &productId) const;

    // The display text: the name itself.
    QString description() const { return name(); }

    // Equal profiles have equal fields; members the profile does not read do not count.
    friend bool operator==(const Device &a, const Device &b);

private:
    QJsonObject m_entry;
};
