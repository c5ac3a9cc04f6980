#include "catalogue.h"

#include "systemlog.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

namespace {

std::vector<Device> refuse(const QString &path, const QString &fault)
{
    systemLog(QStringLiteral("Device catalogue %1: %2; no device profiles are available")
                  .arg(path, fault));
    return {};
}

} // namespace

std::vector<Device> loadCatalogue(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return refuse(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));

    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return refuse(path, QStringLiteral("is not valid UTF-8 text"));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return refuse(path, QStringLiteral("is not valid JSON (%1 at offset %2)")
                                .arg(parseError.errorString())
                                .arg(parseError.offset));
    const QJsonValue list = document.object().value(QLatin1String("devices"));
    if (!document.isObject() || !list.isArray())
        return refuse(path, QStringLiteral("has no \"devices\" array at its top level"));
    const QJsonArray entries = list.toArray();
    if (entries.isEmpty())
        return refuse(path, QStringLiteral("lists no devices"));

    std::vector<Device> devices;
    devices.reserve(entries.size());
    for (const QJsonValue &entry : entries)
        devices.emplace_back(entry.toObject()); // a non-object entry still gives a profile
    return devices;
}
