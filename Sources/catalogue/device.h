#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

// One device profile from the catalogue: a plain value, any thread. It keeps its entry
// (implicitly shared) and reads a field when asked, as making five strings for each of
// thousands of entries up front was most of a large catalogue's load time.
class Device
{
public:
    // How the board is put into its bootloader before avrdude runs. None: avrdude's own
    // reset on opening the port does it. Touch1200: the port is opened at 1200 baud and
    // closed, and the bootloader comes up as a port of its own (ATmega32U4 boards).
    enum class Reset { None, Touch1200 };
    // The one value of the entry's "reset" member that the catalogue accepts.
    static constexpr QLatin1String touch1200Value{"1200-baud touch"};

    Device() = default;
    explicit Device(const QJsonObject &entry);

    // Each a null QString when the entry lacks the member; a JSON whole number gives its
    // decimal digits, so "baud": 57600 and "baud": "57600" are the same profile.
    QString name() const;
    QString chip() const;
    QString device_type() const; // the entry's "device" member
    QString baud() const;
    QString programmer() const;
    // Touch1200 when the entry's "reset" is touch1200Value; None for no member. The
    // catalogue leaves out entries with any other value, so a profile it gives never
    // stands for a board whose reset it does not know.
    Reset reset() const;
    // The USB ids ("vvvv:pppp", lower-case hex) of the boards this profile fits, from the
    // optional "usb" member; none when the entry lists none. The catalogue's loader has
    // left out every entry whose list is malformed.
    QStringList usb() const;
    // Whether the profile lists that id; letter case does not count.
    bool fitsUsb(const QString &vendorId, const QString &productId) const;
    // How many bytes of flash, from address 0, a sketch may use (what the bootloader
    // leaves), from the optional "maximum_size" member; 0 when the entry has none. The
    // catalogue's loader has left out every entry where it is not a whole number >= 1.
    qint64 maximumSize() const;
    // Whether a "maximum_size" value is one that maximumSize() reads.
    static bool isMaximumSize(const QJsonValue &value);

    // The display text: the name itself.
    QString description() const { return name(); }

    // Equal profiles have equal fields; members the profile does not read do not count.
    friend bool operator==(const Device &a, const Device &b);

private:
    QJsonObject m_entry;
};
