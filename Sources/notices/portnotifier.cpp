#include "portnotifier.h"

PortNotifier::PortNotifier(QObject *parent) : QObject(parent) {}

void PortNotifier::post(const QString &, const QString &) {}
