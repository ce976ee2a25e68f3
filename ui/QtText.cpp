/*
 * Converts between the program's byte strings and QString: valid UTF-8 is decoded with a leading
 * byte order mark kept as a character, anything else as Latin-1 byte for byte; back it goes as
 * UTF-8.
 */
#include "ui/QtText.h"

#include <QStringDecoder>

QString ToQString(const std::string& Bytes) {
  QByteArrayView View(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
  QStringDecoder Decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                   QStringConverter::Flag::Stateless);
  QString Text = Decoder.decode(View);
  if (Decoder.hasError())
    return QString::fromLatin1(View);
  return Text;
}

std::string FromQString(const QString& Text) {
  return Text.toStdString();
}
