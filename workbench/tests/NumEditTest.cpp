/*
 * Drives a TNumEdit through simulated keys, input method events, focus changes and direct setter
 * calls, and checks the text it shows, the value it holds, its beeps and its refusals. Most tests
 * are tables whose rows each get a new box, so no setting or digit leaks from one row to the next.
 * A row's setup must run before its keys or its SetValue, because the settings decide which
 * characters are taken and how a value is shown. Only the focus test needs a window with several
 * boxes, since part of the formatting happens when the focus leaves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "workbench/NumEdit.h"
#include "workbench/tests/FormHarness.h"

using namespace tessary;

namespace {

// Keys: characters as typed, '\b' Backspace, '\x7f' Delete, '<' / '>' arrows.
void Type(TNumEdit& e, const std::string& keys) {
  for (char c : keys) {
    switch (c) {
      case '\b':
        QTest::keyClick(&e, Qt::Key_Backspace);
        break;
      case '\x7f':
        QTest::keyClick(&e, Qt::Key_Delete);
        break;
      case '<':
        QTest::keyClick(&e, Qt::Key_Left);
        break;
      case '>':
        QTest::keyClick(&e, Qt::Key_Right);
        break;
      default:
        // This overload takes a plain char, so it serves ASCII only; full-width characters need
        // the QString events that the full-width test builds for itself.
        QTest::keyClick(&e, c);
        break;
    }
  }
}

// One row: setup prepares a new box, keys go through Type, and text and beeps are what must be
// there after the last key. A refused key costs one beep and leaves the text as it was.
struct KeyCase {
  const char* name;
  std::function<void(TNumEdit&)> setup;
  std::string keys;
  QString text;
  int beeps;
};

}  // namespace

TEST(NumEdit, KeySequences) {
  auto plain = [](int decimals) {
    // The count is captured by value because the returned setup runs after plain has returned. An
    // ASSERT inside it leaves only this lambda, so the row would still go on to its keys.
    return [decimals](TNumEdit& e) {
      ASSERT_TRUE(e.SetComma(false));
      ASSERT_TRUE(e.SetFixDecimal(decimals));
    };
  };
  auto none = [](TNumEdit&) {};
  // Some rows fix less obvious rules. In "1.25\b\b5" the second backspace takes the point along
  // with the last decimal, so the 5 lands behind the 1 and gives 15. In "5-3" the minus flips the
  // sign wherever it is typed, and the 3 still goes to the end. In "1a<2>" the arrow does not move
  // the entry point, or the result would be 21.
  const KeyCase cases[] = {
      {"digits build the value with commas", none, "1234", "1,234", 0},
      {"backspace drops the last digit", none, "1234\b", "123", 0},
      {"delete clears", none, "1234\b\x7f", "0", 0},
      {"backspace to nothing", none, "7\b\b", "0", 0},
      {"typed rate", plain(3), "29.2", "29.2", 0},
      {"fourth decimal beeps", plain(3), "29.2222", "29.222", 1},
      {"zero decimals stay while typing", plain(3), "1.05", "1.05", 0},
      {"backspace drops decimals then the point", plain(2), "1.25\b\b5", "15", 0},
      {"backspace keeps a typed zero decimal", plain(2), "1.05\b", "1.0", 0},
      {"point without decimals beeps", none, "1.", "1", 1},
      {"second point beeps", plain(2), "1..5", "1.5", 1},
      {"minus without CanNegative beeps", none, "5-", "5", 1},
      {"minus negates", [](TNumEdit& e) { e.SetCanNegative(true); }, "5-3", "-53", 0},
      {"negative decimals",
       [plain](TNumEdit& e) {
         plain(2)(e);
         e.SetCanNegative(true);
       },
       "5-.3", "-5.3", 0},
      {"comma with decimals", plain(2), "", "0", 0},
      {"grouping keeps decimals", [](TNumEdit& e) { ASSERT_TRUE(e.SetFixDecimal(2)); }, "1234567.5",
       "1,234,567.5", 0},
      {"limit of MaxDegits", [](TNumEdit& e) { ASSERT_TRUE(e.SetMaxDegits(2)); }, "123", "12", 1},
      {"fifteen digits", [](TNumEdit& e) { ASSERT_TRUE(e.SetMaxDegits(15)); }, "9999999999999999",
       "999,999,999,999,999", 1},
      {"letters and arrows are ignored", none, "1a<2>", "12", 0},
      {"zero display off", [](TNumEdit& e) { e.SetZeroDisplay(false); }, "5\x7f", "", 0},
      {"leading character",
       [](TNumEdit& e) {
         e.SetLeadingChar(u'*');
         e.SetCanNegative(true);
       },
       "5-", "-*5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNumEdit e;
    // The spy is connected before setup, so a beep from a setter would count against the row as
    // well.
    QSignalSpy beeps(&e, &TNumEdit::Beeped);
    c.setup(e);
    Type(e, c.keys);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(beeps.count(), c.beeps);
  }
}

// Full-width digits, point and sign, from keys that carry them or an input method's commit, are
// the half-width ones; a pre-edit shows nothing.
TEST(NumEdit, FullWidthCharactersAreTheHalfWidthOnes) {
  // The key code says nothing here; the character travels only in the event's text, so the box has
  // to read it from there.
  auto keys = [](TNumEdit& e, const QString& text) {
    for (QChar c : text) QTest::sendKeyEvent(QTest::Click, &e, Qt::Key_unknown, QString(c), {});
  };
  // The box must still be at zero on entry: the pre-edit is sent first and has to leave "0"
  // showing, and only the commit string may change the value.
  auto commit = [](TNumEdit& e, const QString& text) {
    QInputMethodEvent pending(text, {});
    QCoreApplication::sendEvent(&e, &pending);
    EXPECT_EQ(e.Text(), "0");
    QInputMethodEvent done;
    done.setCommitString(text);
    QCoreApplication::sendEvent(&e, &done);
  };
  using Enter = std::function<void(TNumEdit&, const QString&)>;
  // Both ways in share one expectation. The sign comes last and negates what is already there, so
  // 1234.5 becomes -1,234.5 with the default grouping.
  for (const Enter& enter : {Enter(keys), Enter(commit)}) {
    TNumEdit e;
    ASSERT_TRUE(e.SetFixDecimal(2));
    e.SetCanNegative(true);
    enter(e, QStringLiteral("１２３４．５－"));
    EXPECT_EQ(e.Text(), "-1,234.5");
  }
}

TEST(NumEdit, TypedValueIsExact) {
  TNumEdit e;
  ASSERT_TRUE(e.SetComma(false));
  ASSERT_TRUE(e.SetFixDecimal(3));
  Type(e, "29.2");
  // Equality is exact on purpose: the typed digits must give the same double as the literal, which
  // adding up rounded tenths might miss.
  EXPECT_EQ(static_cast<double>(e.Value()), 29.2);
  // Delete clears the 29.2 first. The literal is split because a hex escape takes every hex digit
  // after it, and would swallow the 0 that begins the number.
  Type(e,
       "\x7f"
       "0.123");
  EXPECT_EQ(static_cast<double>(e.Value()), 0.123);
}

TEST(NumEdit, ValueDisplay) {
  struct Case {
    const char* name;
    std::function<void(TNumEdit&)> setup;
    long double value;
    QString text;
  };
  auto zeroFormat = [](TNumEdit& e) {
    ASSERT_TRUE(e.SetComma(false));
    ASSERT_TRUE(e.SetZeroFormat(true));
    ASSERT_TRUE(e.SetMaxDegits(5));
  };
  auto fixZero = [](TNumEdit& e) {
    ASSERT_TRUE(e.SetComma(false));
    ASSERT_TRUE(e.SetFixDecimal(3));
    ASSERT_TRUE(e.SetFixZeroFormat(true));
  };
  // Values set from code follow other rules than keys: -2.5 is accepted without SetCanNegative,
  // while a typed minus would beep. Rounding goes to the decimals allowed, so 2.5 shows as 3 and
  // 0.1 + 0.2 at three decimals as 0.3. Unused decimals are dropped unless the fix zero format is
  // on.
  const Case cases[] = {
      {"zero format pads", zeroFormat, 42, "00042"},
      {"fix zero format shows all decimals", fixZero, 18, "18.000"},
      {"fix zero format leaves zero alone", fixZero, 0, "0"},
      {"zero display off", [](TNumEdit& e) { e.SetZeroDisplay(false); }, 0, ""},
      {"sign before leading character",
       [](TNumEdit& e) {
         e.SetCanNegative(true);
         e.SetLeadingChar(u'*');
       },
       -5, "-*5"},
      {"space is no leading character", [](TNumEdit& e) { e.SetLeadingChar(u' '); }, 5, "5"},
      {"whole numbers round half away from zero", [](TNumEdit&) {}, 2.5L, "3"},
      {"negative half", [](TNumEdit&) {}, -2.5L, "-3"},
      {"grouping", [](TNumEdit&) {}, 1234567, "1,234,567"},
      {"fraction rounded away without decimals", [](TNumEdit&) {}, 1234.4999L, "1,234"},
      {"binary noise hidden", [](TNumEdit& e) { ASSERT_TRUE(e.SetFixDecimal(3)); }, 0.1L + 0.2L,
       "0.3"},
      {"shortest decimals", [](TNumEdit& e) { ASSERT_TRUE(e.SetFixDecimal(4)); }, 29.2L, "29.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TNumEdit e;
    c.setup(e);
    e.SetValue(c.value);
    EXPECT_EQ(e.Text(), c.text);
  }
}

TEST(NumEdit, FormatFixedDecimal) {
  struct Case {
    long double value;
    int decimals;
    QString text;
  };
  // Unlike the box, the function pads to the full count and never groups. 999.995 has no exact
  // binary form, yet must round up and carry into a new digit, giving 1000.00.
  const Case cases[] = {{0, 0, "0"},
                        {0, 3, "0.000"},
                        {0.006L, 2, "0.01"},
                        {0.0009L, 2, "0.00"},
                        {999.995L, 2, "1000.00"},
                        {9.5L, 0, "10"},
                        {123456789012345.0L, 0, "123456789012345"},
                        {1e-5L, 5, "0.00001"},
                        {0.5L, 0, "1"},
                        {0.49L, 0, "0"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatFixedDecimal(c.value, c.decimals), c.text) << c.text.toStdString();
}

TEST(NumEdit, PropertyRules) {
  TNumEdit e;
  // Whole digits and decimals share fifteen places, and the later setter wins: ten decimals cut
  // MaxDegits to 5, then fourteen whole digits cut FixDecimal to 1.
  EXPECT_TRUE(e.SetFixDecimal(10));
  EXPECT_EQ(e.MaxDegits(), 5);
  EXPECT_TRUE(e.SetMaxDegits(14));
  EXPECT_EQ(e.FixDecimal(), 1);

  struct Refusal {
    std::function<bool(TNumEdit&)> act;
    QString message;
  };
  // Each chain ends in the setter that must refuse. An earlier refusal would also make the chain
  // false, so the message is what proves that the last step was reached.
  const Refusal refusals[] = {
      {[](TNumEdit& e) { return e.SetMaxDegits(0); }, "MaxDegitsは、1～15の範囲で指定して下さい。"},
      {[](TNumEdit& e) { return e.SetMaxDegits(16); },
       "MaxDegitsは、1～15の範囲で指定して下さい。"},
      {[](TNumEdit& e) { return e.SetFixDecimal(15); },
       "FixDecimalは、0～14の範囲で指定して下さい。"},
      {[](TNumEdit& e) { return e.SetComma(false) && e.SetZeroFormat(true) && e.SetFixDecimal(1); },
       "FixDecimalは、ZeroFormatがTrueの場合、0を指定して下さい。"},
      {[](TNumEdit& e) { return e.SetComma(false) && e.SetFixDecimal(1) && e.SetZeroFormat(true); },
       "ZeroFormatは、FixDecimalが0以外の場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) { return e.SetZeroFormat(true); },
       "ZeroFormatは、CommaがTrueの場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) {
         // FixZeroFormat can be switched on only while there are decimals, and it stays on when
         // they go back to 0. That leaves it as the one setting that blocks ZeroFormat here.
         return e.SetComma(false) && e.SetFixDecimal(1) && e.SetFixZeroFormat(true) &&
                e.SetFixDecimal(0) && e.SetZeroFormat(true);
       },
       "ZeroFormatは、FixZeroFormatがTrueの場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) { return e.SetComma(false) && e.SetFixZeroFormat(true); },
       "FixZeroFormatは、FixDecimalが0の場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) { return e.SetFixDecimal(1) && e.SetFixZeroFormat(true); },
       "FixZeroFormatは、CommaがTrueの場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) { return e.SetComma(false) && e.SetZeroFormat(true) && e.SetComma(true); },
       "Commaは、ZeroFormatがTrueの場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) {
         return e.SetComma(false) && e.SetFixDecimal(1) && e.SetFixZeroFormat(true) &&
                e.SetComma(true);
       },
       "Commaは、FixZeroFormatがTrueの場合、Falseを指定して下さい。"},
      {[](TNumEdit& e) {
         // Grouping first shows at 1000, the smallest whole value for which the change is refused;
         // the check after the table covers 999.
         e.SetValue(1000);
         return e.SetComma(false);
       },
       "Commaの変更は，Valueを「０」にしてから行って下さい。"},
  };
  for (const auto& r : refusals) {
    TNumEdit f;
    EXPECT_FALSE(r.act(f));
    EXPECT_EQ(f.PropertyError(), r.message);
  }
  TNumEdit f;
  f.SetValue(999);
  EXPECT_TRUE(f.SetComma(false));  // 999 is not above 999
}

TEST(NumEdit, FocusTypingAndModified) {
  QWidget form;
  // The form owns both boxes and deletes them when the test ends.
  auto* e = new TNumEdit(&form);
  auto* other = new TNumEdit(&form);
  ASSERT_TRUE(e->SetComma(false));
  ASSERT_TRUE(e->SetFixDecimal(3));
  ASSERT_TRUE(e->SetFixZeroFormat(true));
  test::ShowOffscreen(form);

  test::FocusOn(e);
  Type(*e, "18");
  EXPECT_EQ(e->Text(), "18");  // typed: no forced decimals yet
  EXPECT_FALSE(e->Modified());
  test::FocusOn(other);
  EXPECT_EQ(e->Text(), "18.000");
  // Modified turns true only once the focus has left, the same moment at which the forced decimals
  // appear.
  EXPECT_TRUE(e->Modified());

  // Entering selects the text, so the first digit starts a new value.
  test::FocusOn(e);
  EXPECT_TRUE(e->hasSelectedText());
  Type(*e, "7");
  EXPECT_EQ(e->Text(), "7");

  // Unchanged value: not modified.
  TNumEdit* third = other;
  // The value is set before the box gets the focus, so entering and leaving without a key finds 5
  // both times.
  third->SetValue(5);
  test::FocusOn(third);
  test::FocusOn(e);
  EXPECT_FALSE(third->Modified());
}

TEST(NumEdit, ReadOnlyAndPasteLeaveTheValueAlone) {
  TNumEdit e;
  e.SetValue(1234);
  e.setReadOnly(true);
  Type(e, "5\b\x7f-");
  EXPECT_EQ(e.Text(), "1,234");
  e.setReadOnly(false);
  QGuiApplication::clipboard()->setText("99");
  // With the cursor in front and nothing selected, a paste that got through would show up as extra
  // digits before the 1.
  e.setCursorPosition(0);
  QTest::keyClick(&e, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(&e, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(e.Text(), "1,234");
  EXPECT_EQ(static_cast<double>(e.Value()), 1234.0);
}
