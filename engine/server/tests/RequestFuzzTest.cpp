// The request fuzzer's bounded run: seeded inputs built from real requests, then mutated.
#include <gtest/gtest.h>

#include <random>

#include "engine/server/fuzz/RequestFuzzInput.h"

namespace peldan {
namespace {

// One frame of the fuzz input's form.
void AddFrame(std::vector<uint8_t>& In, uint16_t Code, const std::vector<std::vector<uint8_t>>& P) {
  In.push_back(static_cast<uint8_t>(Code));
  In.push_back(static_cast<uint8_t>(Code >> 8));
  In.push_back(static_cast<uint8_t>(P.size()));
  for (const auto& Param : P) {
    if (Param.size() >= 255) {
      In.push_back(255);
      In.push_back(static_cast<uint8_t>(Param.size()));
      In.push_back(static_cast<uint8_t>(Param.size() >> 8));
    } else {
      In.push_back(static_cast<uint8_t>(Param.size()));
    }
    In.insert(In.end(), Param.begin(), Param.end());
  }
}
std::vector<uint8_t> H(uint8_t Which) {
  return {Which, 0xFF, 0xFF, 0xFF};
}
std::vector<uint8_t> T(const std::string& S) {
  return {S.begin(), S.end()};
}

TEST(RequestFuzz, SeededAndMutatedRequestsNeverCrashTheServer) {
  TRequestFuzzHarness Harness;
  const auto Db = H(1), Cur = H(2), Ses = H(3);
  std::vector<std::vector<uint8_t>> Seeds;
  auto Seed = [&](std::initializer_list<std::pair<uint16_t, std::vector<std::vector<uint8_t>>>> F) {
    std::vector<uint8_t> In;
    for (const auto& [Code, P] : F) AddFrame(In, Code, P);
    Seeds.push_back(In);
  };
  Seed({{REQUEST_GETTABLENAMES, {Db}}, {REQUEST_TABLEEXISTS, {Db, T("Fuzz")}}});
  Seed(
      {{REQUEST_STARTTRANS, {Db, {1, 0, 0, 0}, T("Fuzz")}}, {REQUEST_COMMITTRANS, {Db, {1}, {0}}}});
  Seed({{REQUEST_STARTTRANS, {Db, {0, 0, 0, 0}}}, {REQUEST_ROLLBACKTRANS, {Db}}});
  Seed({{REQUEST_CLOSECURSOR, {Cur}},
        {REQUEST_OPENCURSOR, {Cur, T("Fuzz"), {1}, {0}}},
        {REQUEST_TEXTINDEXPARAMS, {Cur}},
        {REQUEST_FREECURSOR, {Cur}},
        {REQUEST_CLOSECURSOR, {Cur}}});
  Seed({{REQUEST_BACKUP, {Db, T("f.bak"), T("d"), {0}, {1, 0, 0, 0}, T("Fuzz"), {1}, {1}}},
        {REQUEST_BACKUPINFO, {Db, T("f.bak")}},
        {REQUEST_RESTORE, {Db, T("f.bak"), {1, 0, 0, 0}, T("Fuzz"), {1}, {1}}}});
  Seed({{REQUEST_CREATECURSOR, {Db}},
        {REQUEST_OPENDATADIR, {T("Memory"), {1}}},
        {REQUEST_DELALLMEMTABLES, {T("*")}},
        {REQUEST_CLOSEDATADIR, {Db}},
        {REQUEST_GETTABLENAMES, {Db}}});
  Seed({{REQUEST_ADDPASSWORD, {T("pw")}},
        {REQUEST_DELPASSWORD, {T("pw")}},
        {REQUEST_DELALLPASSWORDS, {}},
        {REQUEST_GETDBNAMES, {}},
        {REQUEST_GETPROCNAMES, {}},
        {REQUEST_GETDBUSER, {T("Memory"), T("fuzz")}},
        {REQUEST_UNNAMED840, {T("fuzz"), T("x")}},
        {REQUEST_CLOSECURSOR, {Ses}}});

  // Record reads and writes, singly, read ahead and in blocks; Rec is a zeroed record.
  const auto Rec = H(4);
  const std::vector<uint8_t> Mark(5, 0), No{0}, Yes{1}, Two{2, 0, 0, 0}, Zero{0, 0, 0, 0};
  const std::vector<uint8_t> Value{1, 7, 0, 0, 0}, Many{0xFF, 0xFF, 0xFF, 0xFF};
  Seed({{REQUEST_APPENDRECORD, {Cur, Mark, No, No, Rec, Yes, Zero}},
        {REQUEST_GETNEXTRECORD, {Cur, Mark, Yes, No, Two}},
        {REQUEST_GETPRIORRECORD, {Cur, Mark, No, Yes, Many}},
        {REQUEST_GETCURRECORD, {Cur, Mark, No, No, Rec, Yes}},
        {REQUEST_MODIFYRECORD, {Cur, Mark, No, No, Rec, Yes, Yes, {1, 0, 0, 0}, {1, 0, 0, 0}, No,
                                Two, T("ab")}},
        {REQUEST_CLONECURRECORD, {Cur, Mark, No, No}},
        {REQUEST_DELETERECORD, {Cur, Mark, No, No, Rec, Yes}},
        {REQUEST_CANCELRECORD, {Cur}}});
  Seed({{REQUEST_ADDRECORDBLOCK, {Cur, Rec, Mark, Value}},
        {REQUEST_READFIRSTRECORDBLOCK, {Cur, Many}},
        {REQUEST_READNEXTRECORDBLOCK, {Cur, Two}},
        {REQUEST_READPRIORRECORDBLOCK, {Cur, Two}},
        {REQUEST_READLASTRECORDBLOCK, {Cur, Two}},
        {REQUEST_READABSOLUTERECORDBLOCK, {Cur, Two, Two}},
        {REQUEST_READBOOKMARKRECORDBLOCK, {Cur, Many, Mark, Yes, Two}},
        {REQUEST_REFRESHRECORDBLOCK, {Cur, {1, 0, 0, 0}, Rec, Mark}},
        {REQUEST_UPDATERECORDBLOCK, {Cur, Rec, Mark, Value}},
        {REQUEST_DELETERECORDBLOCK, {Cur, {1, 0, 0, 0}, Rec, Mark}}});

  for (const auto& In : Seeds) ASSERT_TRUE(Harness.Run(In.data(), In.size()));
  // Mutations: flipped bytes, cut inputs and random codes, with a fixed seed.
  std::mt19937 Random(20261215);
  for (int Round = 0; Round < 600; ++Round) {
    std::vector<uint8_t> In = Seeds[Random() % Seeds.size()];
    const int Flips = 1 + Random() % 4;
    for (int F = 0; F < Flips && !In.empty(); ++F) In[Random() % In.size()] = uint8_t(Random());
    if (Random() % 4 == 0) In.resize(Random() % (In.size() + 1));
    ASSERT_TRUE(Harness.Run(In.data(), In.size())) << Round;
  }
  // The server still serves a clean input.
  EXPECT_TRUE(Harness.Run(Seeds[0].data(), Seeds[0].size()));
}

}  // namespace
}  // namespace peldan
