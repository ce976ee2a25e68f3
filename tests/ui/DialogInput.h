#pragma once

#include <QLineEdit>
#include <QString>
#include <QtTest>

#include <fstream>
#include <sstream>
#include <string>

// Replaces an edit's text by typing, as a user would.
inline void Type(QLineEdit* Edit, const QString& Text) {
  Edit->selectAll();
  QTest::keyClick(Edit, Qt::Key_Delete);
  QTest::keyClicks(Edit, Text);
}

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}
