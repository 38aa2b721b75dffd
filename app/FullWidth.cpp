#include "app/FullWidth.h"

#include <string>

#include "engine/support/CodePage.h"

namespace tessary {

namespace {

constexpr int kMaxBytes = 256;

// U+FF61-U+FF9F in order: punctuation, katakana, long vowel mark, voiced and semi-voiced marks.
const char16_t kHalfKana[] =
    u"。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホ"
    u"マミムメモヤユヨラリルレロワン゛゜";

// The katakana a voiced (゛) or semi-voiced (゜) mark joins with; 0 when it does not.
char16_t Joined(char16_t kana, char16_t mark) {
  if (mark == u'゛') {
    if (kana == u'ウ') return u'ヴ';
    if ((kana >= u'カ' && kana <= u'チ' && (kana - u'カ') % 2 == 0) ||
        (kana >= u'ハ' && kana <= u'ホ' && (kana - u'ハ') % 3 == 0))
      return static_cast<char16_t>(kana + 1);
    // The small ッ sits before ツ, so from there on the voiced forms are one place later.
    if (kana == u'ツ' || kana == u'テ' || kana == u'ト') return static_cast<char16_t>(kana + 1);
  } else if (mark == u'゜') {
    if (kana >= u'ハ' && kana <= u'ホ' && (kana - u'ハ') % 3 == 0)
      return static_cast<char16_t>(kana + 2);
  }
  return 0;
}

char16_t FullOf(char16_t c) {
  if (c == u' ') return u'\u3000';
  if (c >= u'!' && c <= u'~') return static_cast<char16_t>(c - u'!' + 0xFF01);
  if (c >= 0xFF61 && c <= 0xFF9F) return kHalfKana[c - 0xFF61];
  return c;
}

// Bytes of one character in CP932; characters it cannot hold are written as "?" (one byte).
int Cp932Bytes(const QString& ch) {
  bool ok = true;
  const std::string bytes = peldan::Utf8ToCp932(ch.toStdString(), &ok);
  return ok ? static_cast<int>(bytes.size()) : 1;
}

}  // namespace

QString ToFullWidth(const QString& text) {
  QString out;
  int bytes = 0;
  for (qsizetype i = 0; i < text.size();) {
    QString ch;
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c) && i + 1 < text.size()) {
      ch = text.mid(i, 2);
      i += 2;
    } else {
      char16_t full = FullOf(c);
      ++i;
      if (c >= 0xFF61 && i < text.size()) {
        const char16_t mark = FullOf(text[i].unicode());
        if (text[i].unicode() >= 0xFF9E) {
          if (char16_t j = Joined(full, mark)) {
            full = j;
            ++i;
          }
        }
      }
      ch = QString(QChar(full));
    }
    const int n = Cp932Bytes(ch);
    if (bytes + n > kMaxBytes) break;
    bytes += n;
    out += ch;
  }
  return out;
}

}  // namespace tessary
