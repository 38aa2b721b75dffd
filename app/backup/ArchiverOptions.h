#pragma once
// One field per command-line switch of the archiver libraries, in the order the libraries
// expect them. A number switch is absent at -1; a text switch is absent while it holds the
// one-character marker kAbsentText (a single NUL), and is emitted otherwise, even empty.
#include <cstdint>
#include <string>
#include <vector>

namespace tessary {

inline const std::string kAbsentText(1, '\0');

// pfArchiver: the library expands the file arguments; pfComponent: the program does.
enum TPackFilter : uint8_t { pfArchiver, pfComponent };

enum TResFileUse : uint8_t { ruOnPack, ruOnUnpack, ruOnRemoveItem, ruOnUpdate };
// Set of TResFileUse (bits 1, 2, 4, 8).
using TResFileUsage = uint8_t;
constexpr TResFileUsage ResFileUse(TResFileUse use) {
  return TResFileUsage(1u << use);
}
constexpr bool HasResFileUse(TResFileUsage usage, TResFileUse use) {
  return (usage & ResFileUse(use)) != 0;
}

class TArchiverOptions {
 public:
  int8_t a = -1, c = -1, e = -1, f = -1, h = -1, i = -1, l = -1, m = -1, n = -1, o = -1, p = -1,
         r = -1, s = -1, t = -1, u = -1;
  std::string w = kAbsentText;
  int8_t x = -1, y = -1, z = -1, jc = -1, jd = -1, je = -1, jf = -1, jh = -1, ji = -1, jm = -1,
         jn = -1;
  // Earliest and latest last-write time of the files the program lists itself.
  std::string jo = kAbsentText, job = kAbsentText;
  int8_t jp = -1, jr = -1, jsb = -1, jsc = -1, jsd = -1, jse = -1, jsf = -1, jsl = -1, jso = -1,
         jss = -1, jst = -1, jsv = -1, jsz = -1, jw = -1;
  // Exclusion patterns.
  std::vector<std::string> jx;
  int8_t jyc = -1, jyd = -1, jyk = -1, jyn = -1, jyo = -1;
  std::string jz = kAbsentText;
  int8_t ga = -1, gd = -1, ge = -1, gf = -1, gj = -1, gm = -1, gn = -1, go = -1, gp = -1;
  std::string gr = kAbsentText;
  int8_t gs = -1, gu = -1, gw = -1;
  // Appended to every command line as it stands (the caller's own switches).
  std::string UserOptions;
  // Appended after the file arguments as it stands.
  std::string UserFileList;
  TPackFilter PackFilter = pfComponent;
  std::string ResFileName;
  TResFileUsage ResFileUsage =
      ResFileUse(ruOnPack) | ResFileUse(ruOnUnpack) | ResFileUse(ruOnRemoveItem);

  // Copies every property to the target (the exclusion list by content).
  void AssignTo(TArchiverOptions& target) const;
};

}  // namespace tessary
