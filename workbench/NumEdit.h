#pragma once
// Right-aligned numeric entry field. It keeps its number as a value: digit keys build
// the value like a calculator, and the text is always regenerated from the value.
#include <QString>

#include "platform/desktop/ClosedImeEdit.h"

namespace tessary {

// The input method stays closed, so digit keys arrive as half-width digits; full-width digits,
// point and sign that reach it all the same are taken as the half-width ones.
class TNumEdit : public TClosedImeLineEdit {
  Q_OBJECT

 public:
  explicit TNumEdit(QWidget* parent = nullptr);

  // Setters returning bool refuse invalid combinations and leave the property
  // unchanged; PropertyError() then holds the reason.
  bool Comma() const { return comma_; }
  bool SetComma(bool on);
  bool CanNegative() const { return canNegative_; }
  void SetCanNegative(bool on) { canNegative_ = on; }
  QChar LeadingChar() const { return leadingChar_; }
  void SetLeadingChar(QChar c);
  bool ZeroDisplay() const { return zeroDisplay_; }
  void SetZeroDisplay(bool on);
  int MaxDegits() const { return maxDegits_; }
  bool SetMaxDegits(int digits);
  int FixDecimal() const { return fixDecimal_; }
  bool SetFixDecimal(int decimals);
  bool ZeroFormat() const { return zeroFormat_; }
  bool SetZeroFormat(bool on);
  bool FixZeroFormat() const { return fixZeroFormat_; }
  bool SetFixZeroFormat(bool on);
  bool AutoSelect() const { return autoSelect_; }
  void SetAutoSelect(bool on) { autoSelect_ = on; }

  long double Value() const { return value_; }
  void SetValue(long double value) { Assign(value, false); }
  // The text is derived from the value; callers read it, never set it.
  QString Text() const { return text(); }
  // Set when the field loses the focus with a value other than the one it had on entry.
  bool Modified() const { return modified_; }
  void SetModified(bool on) { modified_ = on; }
  const QString& PropertyError() const { return propertyError_; }

 signals:
  void Beeped();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Assign(long double value, bool typed);
  void Redisplay() { Assign(value_, false); }
  void ResetDecimals();
  void Beep();
  bool Refuse(const QString& message);
  void TypeDigit(int digit);
  void TypeCharacters(const QString& text);

  bool comma_ = true;
  bool canNegative_ = false;
  QChar leadingChar_ = u' ';
  bool zeroDisplay_ = true;
  int maxDegits_ = 9;
  long double limit_ = 1e9L;
  long double value_ = 0;
  int fixDecimal_ = 0;
  bool zeroFormat_ = false;
  bool fixZeroFormat_ = false;
  bool autoSelect_ = true;

  int decimals_ = 0;             // decimals currently shown
  bool pointTyped_ = false;      // a decimal point has been typed
  bool typingDecimals_ = false;  // keep decimals_ on the next assignment
  bool changedByTyping_ = false;
  long double focusValue_ = 0;
  bool modified_ = false;
  QString propertyError_;
};

// Decimal text of a non-negative value with `decimals` decimals, from its first
// 15 significant digits, rounding half away from zero; locale-free.
QString FormatFixedDecimal(long double value, int decimals);

}  // namespace tessary
