/*
 * Sets the application name and the desktop file name; the latter can be replaced when building by
 * defining VELTRANE_APP_ID.
 */
#include "ui/DesktopIdentity.h"

#include <QCoreApplication>
#include <QGuiApplication>

#ifndef VELTRANE_APP_ID
#define VELTRANE_APP_ID "example.qzveltrane.Veltrane"
#endif

void SetDesktopIdentity() {
  QCoreApplication::setApplicationName(QStringLiteral("veltrane"));
  QGuiApplication::setDesktopFileName(QStringLiteral(VELTRANE_APP_ID));
}
