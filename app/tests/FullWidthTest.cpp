#include <gtest/gtest.h>

#include "app/FullWidth.h"
#include "engine/support/CodePage.h"
#include "workbench/tests/FormHarness.h"

namespace tessary {
namespace {

size_t Cp932Size(const QString& s) {
  return peldan::Utf8ToCp932(s.toStdString()).size();
}

TEST(FullWidth, ConvertsAsciiSpaceAndHalfWidthKana) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ver 1.2", "Ｖｅｒ　１．２"},
      {"Ver 2.0.0.0", "Ｖｅｒ　２．０．０．０"},
      {"!~\\\"", "！～＼＂"},
      {"ｶﾞｷﾞｸﾞｹﾞｺﾞ", "ガギグゲゴ"},
      {"ﾁﾞｯﾂﾞﾃﾞﾄﾞ", "ヂッヅデド"},  // the small ッ takes no mark of its own
      {"ﾊﾟﾋﾟﾌﾟﾍﾟﾎﾟﾊﾞﾎﾞｳﾞ", "パピプペポバボヴ"},
      {"ｯﾞｱﾟﾞ", "ッ゛ア゜゛"},  // marks that join nothing stay marks
      {"｡｢｣､･ｦｧｰﾝ", "。「」、・ヲァーン"},
      {"漢字とガ", "漢字とガ"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToFullWidth(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(FullWidth, CutAt256BytesOnACharacterBoundary) {
  // 200 letters become 400 bytes: 128 double-byte characters fit.
  const QString long1 = ToFullWidth(QString(200, u'A'));
  EXPECT_EQ(long1.size(), 128);
  EXPECT_EQ(Cp932Size(long1), 256u);
  // A single-byte character in front: 255 bytes, the next character would make 257.
  const QString long2 = ToFullWidth(QStringLiteral("\t") + QString(200, u'A'));
  EXPECT_EQ(long2.size(), 128);
  EXPECT_EQ(Cp932Size(long2), 255u);
  EXPECT_TRUE(long2.endsWith(QStringLiteral("Ａ")));
}

}  // namespace
}  // namespace tessary
