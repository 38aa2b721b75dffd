/*
 * Turns full-width input into half-width before it is judged and answers the input method query
 * with "closed". THalfWidthValidator rewrites the text in place, then hands it to the inner
 * validator, if there is one.
 */
#include "platform/desktop/ClosedImeEdit.h"

namespace tessary {

QString HalfWidthAscii(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    // Both ranges run in the same order: U+FF11 is 0x10 past U+FF01, giving 0x31, the digit 1.
    if (u >= 0xFF01 && u <= 0xFF5E)
      c = QChar(u - 0xFF01 + 0x21);
    else if (u == 0x2212)
      c = u'-';
    else if (u == 0x3000)
      c = u' ';
  }
  return out;
}

TClosedImeLineEdit::TClosedImeLineEdit(QWidget* parent) : QLineEdit(parent) {
  setAttribute(Qt::WA_InputMethodEnabled, false);
}

QVariant TClosedImeLineEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (query == Qt::ImEnabled) return false;
  return QLineEdit::inputMethodQuery(query);
}

THalfWidthValidator::THalfWidthValidator(QValidator* then, QObject* parent)
    : QValidator(parent), then_(then) {}

QValidator::State THalfWidthValidator::validate(QString& input, int& pos) const {
  input = HalfWidthAscii(input);
  return then_ ? then_->validate(input, pos) : Acceptable;
}

void THalfWidthValidator::fixup(QString& input) const {
  if (then_) then_->fixup(input);
}

}  // namespace tessary
