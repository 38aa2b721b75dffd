/*
 * Drives a numeric edit field in which the number is the master and the visible text is rebuilt
 * from it. Key presses and input method commits meet in TypeCharacters, TypeDigit works out the
 * next value from a digit, and Assign stores the value and redraws the text. The decimals count
 * and the two point flags hold what the value alone cannot tell, such as a point with no digit
 * after it yet or a typed trailing zero. Formatting relies on 15 significant digits, so the
 * setters keep MaxDegits plus FixDecimal within 15 and refuse formats that exclude each other.
 */
#include "workbench/NumEdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <charconv>
#include <cmath>
#include <string>

namespace tessary {

namespace {

// The first 15 significant digits of a positive value and the decimal exponent of
// the first one (value = d.dddd x 10^exponent).
void SignificantDigits(long double value, std::string& digits, int& exponent) {
  char buf[64];
  // Precision 14 counts the digits after the point, so 15 come out in all: 12.5 prints as
  // 1.25000000000000e+01, giving digits 125000000000000 and exponent 1.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const std::string s(buf, r.ptr);
  const auto e = s.find('e');
  digits = s.substr(0, 1) + s.substr(2, e - 2);
  exponent = std::stoi(s.substr(e + 1));
}

// Decimals of the value's shortest text (15 significant digits, trailing zeros dropped).
int ShortestDecimals(long double value) {
  value = std::fabs(value);
  if (value == 0 || !std::isfinite(value)) return 0;
  std::string digits;
  int exponent = 0;
  SignificantDigits(value, digits, exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // 12.5 leaves digits 125 and exponent 1, so 3 - 2 = 1 decimal. 1500 leaves 15 and exponent 3,
  // and the negative 2 - 4 becomes 0.
  return std::max(0, static_cast<int>(digits.size()) - (exponent + 1));
}

// from_chars ignores the locale and stops at a comma, so callers pass ungrouped text from
// FormatFixedDecimal, never the field's own text. Unreadable text gives 0.
long double ParseDecimal(const QString& text) {
  const std::string s = text.toStdString();
  long double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

QString GroupThousands(const QString& fixed) {
  const qsizetype point = fixed.indexOf(u'.');
  QString integer = point < 0 ? fixed : fixed.left(point);
  const QString rest = point < 0 ? QString() : fixed.mid(point);
  // Works from the right so that an inserted comma does not shift the places still to come:
  // 1234567 becomes 1234,567, then 1,234,567. Stopping above 0 keeps 123 from getting a leading
  // comma.
  for (qsizetype i = integer.size() - 3; i > 0; i -= 3) integer.insert(i, u',');
  return integer + rest;
}

// Powers up to 10^15 are exact in a long double, so the digit limit built from them is exact too.
long double Pow10(int n) {
  long double p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

// Formats the magnitude only; callers put the sign back. Rounding works on decimal digits, not on
// the binary value: 12.345 to 2 decimals keeps 4 digits, sees the 5 after them and turns 1234 into
// 1235, giving 12.35.
QString FormatFixedDecimal(long double value, int decimals) {
  value = std::fabs(value);
  if (!std::isfinite(value)) value = 0;
  std::string digits;
  int exponent = -1;
  if (value != 0) SignificantDigits(value, digits, exponent);
  // Keep the digits down to the last decimal, rounding half away from zero.
  const int keep = exponent + 1 + decimals;
  // A keep of 0 can still round up: 0.06 to 1 decimal drops every digit, and the 6 carries into
  // 0.1. Below 0 the value is too small to round up, so 0.001 gives 0.0.
  if (keep < static_cast<int>(digits.size())) {
    const bool up = keep >= 0 && digits[keep] >= '5';
    digits.resize(std::max(keep, 0));
    if (up) {
      int i = static_cast<int>(digits.size()) - 1;
      while (i >= 0 && digits[i] == '9') digits[i--] = '0';
      if (i >= 0) {
        ++digits[i];
      } else {
        // All kept digits were 9, so the carry adds a place: 99.96 to 1 decimal goes from 999 to
        // 1000 with exponent 2, which reads 100.0.
        digits.insert(digits.begin(), '1');
        ++exponent;
      }
    } else if (keep < 0) {
      digits.clear();
    }
  }
  // digits now stand for 0.digits x 10^(exponent + 1).
  const int intDigits = exponent + 1;
  // Places outside the digits read as 0, which supplies both the zeros after the point in 0.01 and
  // those at the end of 1500.
  auto digitAt = [&](int idx) {
    return idx >= 0 && idx < static_cast<int>(digits.size()) ? digits[idx] : '0';
  };
  std::string integer, fraction;
  for (int i = 0; i < intDigits; ++i) integer += digitAt(i);
  if (integer.empty()) integer = "0";
  for (int j = 0; j < decimals; ++j) fraction += digitAt(intDigits + j);
  QString out = QString::fromStdString(integer);
  if (decimals > 0) out += u'.' + QString::fromStdString(fraction);
  return out;
}

TNumEdit::TNumEdit(QWidget* parent) : TClosedImeLineEdit(parent) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // No paste or drop: the text must stay derived from the value.
  setContextMenuPolicy(Qt::NoContextMenu);
  setAcceptDrops(false);
  Redisplay();
}

void TNumEdit::Beep() {
  QApplication::beep();
  emit Beeped();
}

// The setters return this result before changing anything. Success does not clear the stored
// message, so go by the return value.
bool TNumEdit::Refuse(const QString& message) {
  propertyError_ = message;
  return false;
}

void TNumEdit::ResetDecimals() {
  decimals_ = 0;
  pointTyped_ = false;
  typingDecimals_ = false;
}

// Comma, ZeroFormat and FixZeroFormat exclude one another, so the one in force must be switched
// off before another is switched on.
bool TNumEdit::SetComma(bool on) {
  if (on && zeroFormat_)
    return Refuse(QStringLiteral("Commaは、ZeroFormatがTrueの場合、Falseを指定して下さい。"));
  if (on && fixZeroFormat_)
    return Refuse(QStringLiteral("Commaは、FixZeroFormatがTrueの場合、Falseを指定して下さい。"));
  if (value_ > 999)
    return Refuse(QStringLiteral("Commaの変更は，Valueを「０」にしてから行って下さい。"));
  comma_ = on;
  Redisplay();
  return true;
}

void TNumEdit::SetLeadingChar(QChar c) {
  leadingChar_ = c;
  Redisplay();
}

void TNumEdit::SetZeroDisplay(bool on) {
  zeroDisplay_ = on;
  Redisplay();
}

bool TNumEdit::SetMaxDegits(int digits) {
  if (digits < 1 || digits > 15)
    return Refuse(QStringLiteral("MaxDegitsは、1～15の範囲で指定して下さい。"));
  maxDegits_ = digits;
  // The property set last wins and the other gives way: with FixDecimal 5, setting MaxDegits to 12
  // lowers FixDecimal to 3.
  if (maxDegits_ + fixDecimal_ > 15) fixDecimal_ = 15 - maxDegits_;
  // An exclusive bound: 3 digits give 1000, so TypeDigit accepts 999 and beeps at 1000.
  limit_ = Pow10(maxDegits_);
  Redisplay();
  return true;
}

bool TNumEdit::SetFixDecimal(int decimals) {
  if (decimals < 0 || decimals > 14)
    return Refuse(QStringLiteral("FixDecimalは、0～14の範囲で指定して下さい。"));
  if (decimals >= 1 && zeroFormat_)
    return Refuse(QStringLiteral("FixDecimalは、ZeroFormatがTrueの場合、0を指定して下さい。"));
  fixDecimal_ = decimals;
  if (maxDegits_ + fixDecimal_ > 15) {
    maxDegits_ = 15 - fixDecimal_;
    limit_ = Pow10(maxDegits_);
  }
  Redisplay();
  return true;
}

bool TNumEdit::SetZeroFormat(bool on) {
  if (on) {
    if (fixDecimal_ != 0)
      return Refuse(
          QStringLiteral("ZeroFormatは、FixDecimalが0以外の場合、Falseを指定して下さい。"));
    if (comma_)
      return Refuse(QStringLiteral("ZeroFormatは、CommaがTrueの場合、Falseを指定して下さい。"));
    if (fixZeroFormat_)
      return Refuse(
          QStringLiteral("ZeroFormatは、FixZeroFormatがTrueの場合、Falseを指定して下さい。"));
  }
  zeroFormat_ = on;
  Redisplay();
  return true;
}

bool TNumEdit::SetFixZeroFormat(bool on) {
  if (on) {
    // FixDecimal has to be set before this can be switched on.
    if (fixDecimal_ == 0)
      return Refuse(
          QStringLiteral("FixZeroFormatは、FixDecimalが0の場合、Falseを指定して下さい。"));
    if (zeroFormat_)
      return Refuse(
          QStringLiteral("FixZeroFormatは、ZeroFormatがTrueの場合、Falseを指定して下さい。"));
    if (comma_)
      return Refuse(QStringLiteral("FixZeroFormatは、CommaがTrueの場合、Falseを指定して下さい。"));
  }
  fixZeroFormat_ = on;
  Redisplay();
  return true;
}

void TNumEdit::Assign(long double value, bool typed) {
  if (!std::isfinite(value)) value = 0;
  // Without decimals the value itself is rounded, not just its text, so -2.5 is stored as -3.
  if (fixDecimal_ == 0) value = ParseDecimal(FormatFixedDecimal(value, 0)) * (value < 0 ? -1 : 1);
  value_ = value;
  if (typed) changedByTyping_ = true;
  if (!zeroDisplay_ && value == 0) {
    ResetDecimals();
    changedByTyping_ = false;
    setText(QString());
    return;
  }
  // While decimals are being typed or deleted the count set by the caller stands; recounting would
  // turn a typed 1.50 back into 1.5.
  if (!typingDecimals_) {
    decimals_ =
        fixZeroFormat_ && value != 0 && !changedByTyping_ ? fixDecimal_ : ShortestDecimals(value);
    pointTyped_ = decimals_ > 0;
  }
  // Both flags serve one call only; left set, they would affect the formatting of the next
  // assigned value.
  typingDecimals_ = false;
  changedByTyping_ = false;

  QString text;
  if (zeroFormat_) {
    text = FormatFixedDecimal(value, 0);
    // With MaxDegits 5, 42 is shown as 00042.
    if (text.size() < maxDegits_) text = QString(maxDegits_ - text.size(), u'0') + text;
  } else {
    text = FormatFixedDecimal(value, decimals_);
    if (comma_) text = GroupThousands(text);
  }
  if (leadingChar_ > u' ') text = leadingChar_ + text;
  // Added last, so the sign stands before the leading character.
  if (value < 0) text = u'-' + text;
  setText(text);
  setCursorPosition(text.size());
}

void TNumEdit::TypeDigit(int digit) {
  // A digit typed over a selection starts a new number, whatever part was selected.
  if (hasSelectedText()) {
    value_ = 0;
    ResetDecimals();
  }
  const bool negative = value_ < 0;
  long double next;
  int decimals = decimals_;
  if (pointTyped_) {
    decimals = decimals_ + 1;
    if (decimals > fixDecimal_) return Beep();
    // Built from the shown digits so that typed decimals stay exact.
    QString shown = FormatFixedDecimal(value_, decimals_);
    if (decimals_ == 0) shown += u'.';
    next = ParseDecimal(shown + QChar(u'0' + digit));
  } else {
    // Digits enter at the right: 12 followed by 3 gives 12 * 10 + 3 = 123. The sign is put back
    // after the limit check.
    next = std::fabs(value_) * 10 + digit;
  }
  if (next >= limit_) return Beep();
  if (negative) next = -next;
  if (pointTyped_) {
    decimals_ = decimals;
    typingDecimals_ = true;
  }
  Assign(next, true);
}

void TNumEdit::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Backspace:
      if (!isReadOnly()) {
        if (!pointTyped_) {
          // Removes the last digit of the value, not the selection: 123 becomes 12, and truncation
          // takes -45 to -4.
          Assign(std::trunc(value_ / 10), true);
        } else if (decimals_ > 0) {
          QString shown = FormatFixedDecimal(value_, decimals_);
          shown.chop(1);
          // Removing the only decimal takes the point along: 12.3 becomes 12, and the next digit
          // extends the whole part again.
          if (shown.endsWith(u'.')) shown.chop(1);
          const long double next = ParseDecimal(shown) * (value_ < 0 ? -1 : 1);
          decimals_ -= 1;
          pointTyped_ = decimals_ > 0;
          typingDecimals_ = true;
          Assign(next, true);
        } else {
          // The point was typed but no decimal followed, so only the flag is taken back; value and
          // text stay.
          pointTyped_ = false;
        }
      }
      return event->accept();
    case Qt::Key_Delete:
      if (!isReadOnly()) {
        ResetDecimals();
        Assign(0, true);
      }
      return event->accept();
    case Qt::Key_Left:
    case Qt::Key_Right:
      // Swallowed to keep the cursor at the end, where digits are added.
      return event->accept();
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      // Left to the form (next control, default and cancel buttons).
      return QLineEdit::keyPressEvent(event);
    default:
      break;
  }
  const QString text = HalfWidthAscii(event->text());
  const bool isCharacter =
      !text.isEmpty() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
  if (!isCharacter) {
    // Editing shortcuts would change the text behind the value's back.
    if (event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut) ||
        event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo) ||
        event->matches(QKeySequence::DeleteEndOfWord) ||
        event->matches(QKeySequence::DeleteStartOfWord) ||
        event->matches(QKeySequence::DeleteEndOfLine) ||
        event->matches(QKeySequence::DeleteCompleteLine))
      return event->accept();
    if (text.isEmpty() || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
      return QLineEdit::keyPressEvent(event);
  }
  event->accept();  // every character is swallowed
  TypeCharacters(text);
}

void TNumEdit::TypeCharacters(const QString& text) {
  if (isReadOnly()) return;
  for (QChar c : text) {
    if (c >= u'0' && c <= u'9') {
      TypeDigit(c.unicode() - u'0');
    } else if (c == u'-') {
      // Minus flips the sign at any time, but on 0 it shows nothing, so it has to follow a nonzero
      // digit.
      if (canNegative_)
        Assign(-value_, false);
      else
        Beep();
    } else if (c == u'.') {
      // The point is only remembered here; it appears in the text with the first decimal.
      if (fixDecimal_ >= 1 && !pointTyped_)
        pointTyped_ = true;
      else
        Beep();
    }
  }
}

void TNumEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (autoSelect_) selectAll();
  // Compared again when the focus leaves, so a value changed and then restored does not count as
  // modified.
  focusValue_ = value_;
}

void TNumEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (value_ != focusValue_) modified_ = true;
  Redisplay();
}

void TNumEdit::inputMethodEvent(QInputMethodEvent* event) {
  // An input method that does not ask whether it may: its commit counts as typed keys, and
  // nothing is shown before that.
  TypeCharacters(HalfWidthAscii(event->commitString()));
  event->accept();
}

void TNumEdit::mouseReleaseEvent(QMouseEvent* event) {
  // The middle button would paste the X11 selection into the text.
  if (event->button() == Qt::MiddleButton) return event->accept();
  QLineEdit::mouseReleaseEvent(event);
}

}  // namespace tessary
