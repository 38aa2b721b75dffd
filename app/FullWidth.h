#pragma once
// Full-width text for the about box's version line.
#include <QString>

namespace tessary {

// "!" to "~" become U+FF01-U+FF5E, the space U+3000, half-width katakana and their punctuation
// the full-width forms, a following voiced or semi-voiced mark joined where the pair has one
// character ("ｶﾞ" -> "ガ"); everything else stays. The result is cut to at most 256 bytes of
// its CP932 form, never inside a double-byte character.
QString ToFullWidth(const QString& text);

}  // namespace tessary
