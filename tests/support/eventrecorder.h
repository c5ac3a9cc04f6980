#pragma once

#include "serialport.h"
#include "serialportdelegate.h"
#include "serialporterror.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

// A port delegate that writes down every event it is sent, in order, as a short text
// ("opened", "data ab", "error 5", "closed", "removed"); the bytes of each read are kept
// as they came too.
class EventRecorder : public SerialPortDelegate
{
public:
    QStringList events;
    QList<QByteArray> reads;
    int errors = 0;

    void serialPortDidReceiveData(SerialPort *, const QByteArray &data) override
    {
        reads << data;
        events << QStringLiteral("data ") + QString::fromLatin1(data);
    }
    void serialPortWasRemovedFromSystem(SerialPort *) override
    {
        events << QStringLiteral("removed");
    }
    void serialPortDidEncounterError(SerialPort *, const SerialPortError &error) override
    {
        ++errors;
        events << QStringLiteral("error %1").arg(error.code());
    }
    void serialPortWasOpened(SerialPort *) override { events << QStringLiteral("opened"); }
    void serialPortWasClosed(SerialPort *) override { events << QStringLiteral("closed"); }

    void clear()
    {
        events.clear();
        reads.clear();
        errors = 0;
    }
};
