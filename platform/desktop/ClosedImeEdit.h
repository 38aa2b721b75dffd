#pragma once
// Edits for numbers, days and dates. Their keys must arrive as half-width digits, so they keep
// the input method closed: the platform's input context asks the focused widget whether it takes
// the input method (Qt::ImEnabled), and a line edit answers that itself, whatever
// Qt::WA_InputMethodEnabled says. Full-width characters that still reach them (a paste, an input
// method that does not ask) are taken as the half-width ones.
#include <QDateEdit>
#include <QLineEdit>
#include <QSpinBox>
#include <QValidator>

namespace tessary {

// The full-width forms of ASCII (U+FF01-U+FF5E), the minus sign U+2212 and the ideographic space
// as their half-width characters; everything else as it is. One character for one, so positions
// in the text stay where they were.
QString HalfWidthAscii(const QString& Text);

class TClosedImeLineEdit : public QLineEdit {
 public:
  explicit TClosedImeLineEdit(QWidget* Parent = nullptr);
  QVariant inputMethodQuery(Qt::InputMethodQuery Query) const override;
};

// Takes whatever is put into a line edit (keys, commits, pastes, drops) as half-width, then lets
// Then (owned by its parent, may be null) judge it.
class THalfWidthValidator : public QValidator {
 public:
  THalfWidthValidator(QValidator* Then, QObject* Parent);
  State validate(QString& Input, int& Pos) const override;
  void fixup(QString& Input) const override;

 private:
  QValidator* then_;
};

// A spin or date box whose text is typed digits.
template <class Box>
class TClosedImeBox : public Box {
 public:
  using Box::Box;
  QVariant inputMethodQuery(Qt::InputMethodQuery Query) const override {
    return Query == Qt::ImEnabled ? QVariant(false) : Box::inputMethodQuery(Query);
  }

 protected:
  QValidator::State validate(QString& Input, int& Pos) const override {
    Input = HalfWidthAscii(Input);
    return Box::validate(Input, Pos);
  }
};

using TClosedImeSpinBox = TClosedImeBox<QSpinBox>;
using TClosedImeDateEdit = TClosedImeBox<QDateEdit>;

}  // namespace tessary
