#pragma once

#include <QJsonObject>
#include <QString>

// One device profile from the catalogue. A field is a null QString when the entry
// lacks its member; a JSON whole number is kept as its decimal digits, so `"baud": 57600`
// and `"baud": "57600"` give the same profile.
class Device
{
public:
    Device() = default;
    explicit Device(const QJsonObject &entry); // initWithDictionary

    QString name() const { return m_name; }
    QString chip() const { return m_chip; }
    QString device_type() const { return m_device_type; } // the entry's "device" member
    QString baud() const { return m_baud; }
    QString programmer() const { return m_programmer; }

    // The display text: the name itself.
    QString description() const { return m_name; }

    friend bool operator==(const Device &, const Device &) = default;

private:
    QString m_name;
    QString m_chip;
    QString m_device_type;
    QString m_baud;
    QString m_programmer;
};
