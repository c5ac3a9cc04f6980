#pragma once

#include <QCoreApplication>
#include <QString>

class Device;
struct FirmwareFileCheck;

// Why a chosen firmware file is not handed to avrdude, in the window's words, or nothing:
// the file's kind when it is no Intel HEX text (and the image to choose instead, when one
// of the same name lies beside it), a syntax fault that avrdude would write wrongly or
// not at all, and data past what the profile says a sketch may use (a bootloader, or a
// sketch too large). Reads the file (at most FirmwareFileCheck::maximumBytes); any thread.
class FirmwareRefusal
{
    Q_DECLARE_TR_FUNCTIONS(FirmwareRefusal)
public:
    static QString of(const QString &hexPath, const Device &device);

private:
    static QString kindRefusal(const FirmwareFileCheck &check, const QString &name,
                               const QString &beside);
    static QString syntaxRefusal(const FirmwareFileCheck &check, const QString &name);
    static QString pastLimit(const FirmwareFileCheck &check, const QString &name,
                             const QString &beside, const Device &device);
};
