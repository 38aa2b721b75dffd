// Path and file-name helpers.

#include <gtest/gtest.h>

#include <string>

#include "engine/support/Paths.h"

namespace peldan {
namespace {

// Checks the path helpers as pure text functions, mostly through tables of input and expected
// output, so a new case is usually one more row. Blanks, repeated separators, letter case and dots
// in folder names are the edge cases pinned here.
TEST(PathsTest, Separators) {
  EXPECT_EQ(NormalizePathSlashes("c:\\data\\old/x"), "c:/data/old/x");

  // A plain function pointer lets one loop drive all the helpers, so each must keep this exact
  // signature. The singular forms drop one separator after trimming blanks: " /data// " gives
  // "/data/", while the plural form gives "/data".
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, out;
  } cases[] = {
      {AddTrailingBackslash, " /data ", "/data/"},
      {AddTrailingBackslash, "/data/", "/data/"},
      {AddTrailingBackslash, "  ", ""},
      {RemoveTrailingBackslash, " /data// ", "/data/"},
      {RemoveTrailingBackslash, "/", ""},
      {RemoveLeadingBackslash, "//data", "/data"},
      {RemoveTrailingBackslashes, "/data// ", "/data"},
      {RemoveLeadingBackslashes, " //data/", "data/"},
      {TrimBackslashes, "//data//", "data"},
      {TrimBackslashes, " /data/ ", " /data/ "},  // no trimming of blanks here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.out);
  }
}

TEST(PathsTest, Extensions) {
  // An empty extension strips whatever follows the last dot of the file name; a given one is
  // stripped only on a match that ignores case.
  struct Remove {
    std::string name, extension, out;
  } removes[] = {
      {"orders.dat", "", "orders"},
      {"orders.dat", ".DAT", "orders"},
      {"orders.dat", ".idx", "orders.dat"},
      {"c:/data.old/orders", "", "c:/data.old/orders"},  // the only dot lies in the folder
      {"/data/a.b.c", "", "/data/a.b"},
      {"orders.", "", "orders"},
  };
  for (const Remove& r : removes) {
    SCOPED_TRACE(r.name + " " + r.extension);
    EXPECT_EQ(RemoveFileExtension(r.name, r.extension), r.out);
  }

  // Here an empty old extension strips nothing, unlike in removal: "orders.dat" with ".idx"
  // becomes "orders.dat.idx". An old extension that doesn't match is likewise kept and the new one
  // appended.
  struct Set {
    std::string name, oldExt, newExt, out;
  } sets[] = {
      {"orders.DAT", ".dat", ".idx", "orders.idx"},
      {"orders", "", ".dat", "orders.dat"},
      {"orders.txt", ".dat", ".dat", "orders.txt.dat"},
      {" orders.dat ", ".dat", ".blb", "orders.blb"},
      {"/data.old/orders", "", ".dat", "/data.old/orders.dat"},
      {"orders.dat", "", ".idx", "orders.dat.idx"},
  };
  for (const Set& s : sets) {
    SCOPED_TRACE(s.name + " " + s.oldExt + " " + s.newExt);
    EXPECT_EQ(SetFileExtension(s.name, s.oldExt, s.newExt), s.out);
  }

  EXPECT_EQ(ExtractFileBaseName("/data/orders.DAT", ".dat"), "orders");
  EXPECT_EQ(ExtractFileBaseName("/data/orders.dat.old", ".dat"), "orders.dat.old");
  EXPECT_EQ(ExtractFileBaseName("orders.dat"), "orders");
}

TEST(PathsTest, NamesAndPaths) {
  for (const char* path : {"c:", "data/x", "/data", "data\\x", ".\\x"}) {
    EXPECT_TRUE(IsPathName(path)) << path;
  }
  EXPECT_FALSE(IsPathName("Tessary"));
  // A dot alone doesn't make a path; a colon or either slash does.
  EXPECT_FALSE(IsPathName("my.db"));

  for (const char* memory : {"Memory", "MEMORY", "/memory/", "\\memory\\", "//Memory"}) {
    EXPECT_TRUE(IsInMemoryDatabase(memory)) << memory;
  }
  // Outer slashes are ignored, but a leading blank or a folder part makes it another name.
  for (const char* other : {"Memory2", "/data/memory", " memory", ""}) {
    EXPECT_FALSE(IsInMemoryDatabase(other)) << other;
  }

  EXPECT_EQ(CompareFileNames("ORDERS.dat", "orders.DAT"), 0);
  // Shows the folding: by raw bytes 'a' (97) would sort after 'B' (66).
  EXPECT_EQ(CompareFileNames("a", "B"), -1);
  EXPECT_EQ(CompareFileNames("b", "A"), 1);
  EXPECT_EQ(CompareFileNames("ab", "A"), 1);
  // Only ASCII letters fold: UTF-8 bytes compare as they are.
  EXPECT_NE(CompareFileNames("\xC3\xA9", "\xC3\x89"), 0);
}

}  // namespace
}  // namespace peldan
