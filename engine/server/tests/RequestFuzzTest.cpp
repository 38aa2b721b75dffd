// The request fuzzer's bounded run: seeded inputs built from real requests, then mutated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "engine/expr/ExpressionTree.h"
#include "engine/server/fuzz/RequestFuzzInput.h"

namespace peldan {
namespace {

// One frame of the fuzz input's form.
void AddFrame(std::vector<uint8_t>& In, uint16_t Code, const std::vector<std::vector<uint8_t>>& P) {
  // The code goes low byte first, so 840 (0x0348) becomes 48 03. The parameter count has a single
  // byte, which limits a frame to 255 parameters.
  In.push_back(static_cast<uint8_t>(Code));
  In.push_back(static_cast<uint8_t>(Code >> 8));
  In.push_back(static_cast<uint8_t>(P.size()));
  for (const auto& Param : P) {
    // A length byte of 255 announces a 16-bit length, low byte first: a 768-byte definition is
    // written as 255, 0, 3. A parameter of exactly 255 bytes must take this form too, and none may
    // be longer than 65535.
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
  // Fills the four bytes of a handle parameter without knowing a real handle; H(2) gives 02 FF FF
  // FF.
  return {Which, 0xFF, 0xFF, 0xFF};
}
std::vector<uint8_t> T(const std::string& S) {
  // Gives the bare characters with no terminator; AddFrame writes the length in front.
  return {S.begin(), S.end()};
}

TEST(RequestFuzz, SeededAndMutatedRequestsNeverCrashTheServer) {
  // One harness serves the seeds, the mutations and the closing check, so that check comes after
  // everything the earlier runs did.
  TRequestFuzzHarness Harness;
  const auto Db = H(1), Cur = H(2), Ses = H(3);
  std::vector<std::vector<uint8_t>> Seeds;
  // Packs the listed requests into one input in the order given, which matters because later
  // requests build on what earlier ones did.
  auto Seed = [&](std::initializer_list<std::pair<uint16_t, std::vector<std::vector<uint8_t>>>> F) {
    std::vector<uint8_t> In;
    for (const auto& [Code, P] : F) AddFrame(In, Code, P);
    Seeds.push_back(In);
  };
  // Must stay the first seed: it is run alone before the record size is read, and again at the
  // very end as the clean input.
  Seed({{REQUEST_GETTABLENAMES, {Db}}, {REQUEST_TABLEEXISTS, {Db, T("Fuzz")}}});
  Seed(
      {{REQUEST_STARTTRANS, {Db, {1, 0, 0, 0}, T("Fuzz")}}, {REQUEST_COMMITTRANS, {Db, {1}, {0}}}});
  Seed({{REQUEST_STARTTRANS, {Db, {0, 0, 0, 0}}}, {REQUEST_ROLLBACKTRANS, {Db}}});
  // The last request closes a cursor that the one before it has just freed.
  Seed({{REQUEST_CLOSECURSOR, {Cur}},
        {REQUEST_OPENCURSOR, {Cur, T("Fuzz"), {1}, {0}}},
        {REQUEST_TEXTINDEXPARAMS, {Cur}},
        {REQUEST_FREECURSOR, {Cur}},
        {REQUEST_CLOSECURSOR, {Cur}}});
  // The backup comes first, because the two requests after it name the file it writes.
  Seed({{REQUEST_BACKUP, {Db, T("f.bak"), T("d"), {0}, {1, 0, 0, 0}, T("Fuzz"), {1}, {1}}},
        {REQUEST_BACKUPINFO, {Db, T("f.bak")}},
        {REQUEST_RESTORE, {Db, T("f.bak"), {1, 0, 0, 0}, T("Fuzz"), {1}, {1}}}});
  // Ends by asking for table names through a directory handle that has just been closed.
  Seed({{REQUEST_CREATECURSOR, {Db}},
        {REQUEST_OPENDATADIR, {T("Memory"), {1}}},
        {REQUEST_DELALLMEMTABLES, {T("*")}},
        {REQUEST_CLOSEDATADIR, {Db}},
        {REQUEST_GETTABLENAMES, {Db}}});
  // The last request passes the session's handle where a cursor's belongs.
  Seed({{REQUEST_ADDPASSWORD, {T("pw")}},
        {REQUEST_DELPASSWORD, {T("pw")}},
        {REQUEST_DELALLPASSWORDS, {}},
        {REQUEST_GETDBNAMES, {}},
        {REQUEST_GETPROCNAMES, {}},
        {REQUEST_GETDBUSER, {T("Memory"), T("fuzz")}},
        {REQUEST_UNNAMED840, {T("fuzz"), T("x")}},
        {REQUEST_CLOSECURSOR, {Ses}}});

  {
    // A new session on the same connection whose login block ends with the user name: the
    // server must not read a password length past the block.
    int64_t Version = 43000;
    const std::vector<uint8_t> V(reinterpret_cast<const uint8_t*>(&Version),
                                 reinterpret_cast<const uint8_t*>(&Version) + 8);
    // The length 7 and seven characters fill all 8 bytes, so nothing is left where a password
    // length would be.
    std::vector<uint8_t> Block{7, 'f', 'u', 'z', 'z', 'f', 'u', 'z'};
    TCryptoContext Cipher = MakeFrameCipher(GetEngine(), "fuzz-key");
    // Encrypts in place without changing the size, so the login request below can state a length
    // of 8.
    GetEngine().EncryptBuffer(Cipher, Block.data(), static_cast<uint32_t>(Block.size()));
    Seed({{REQUEST_LOGOUT, {}},
          {REQUEST_CONNECTPARAMS, {V, {0}, T("fuzzhost"), {77, 0, 0, 0}}},
          {REQUEST_LOGIN, {{8, 0, 0, 0}, Block}}});
  }

  // The cursor requests need the record size of the fuzz table, known after a first run.
  ASSERT_TRUE(Harness.Run(Seeds[0].data(), Seeds[0].size()));
  const uint32_t Size = Harness.RecordSize();
  // The BLOB field is overwritten at bytes 31 to 34 below, so a shorter record would be written
  // past its end.
  ASSERT_GT(Size, 35u);
  const std::vector<uint8_t> Prefix0 = {0, 0, 0, 0}, No = {0}, Yes = {1};
  const std::vector<uint8_t> Record(Size, 0);
  // The BLOB field "M" (bytes 31-34 of the record, after the integer) naming slot -1.
  std::vector<uint8_t> Slot1 = Record;
  // Four bytes of 0xFF read as a signed 32-bit number give -1.
  std::memset(Slot1.data() + 31, 0xFF, 4);
  // M is the BLOB's field number in 16 bits, while Two holds the same value in 32 bits; the widths
  // must not be mixed up, as each parameter carries its own length.
  const std::vector<uint8_t> M = {2, 0}, Two = {2, 0, 0, 0}, Seven = {7, 0, 0, 0};
  Seed({{REQUEST_SETTOBEGIN, {Cur}},
        {REQUEST_SETINDEXNAME, {Cur, Prefix0, No, No, T("")}},
        {REQUEST_SETTOEND, {Cur}},
        {REQUEST_SETTORECNO, {Cur, Two}},
        {REQUEST_REFRESH, {Cur, Two, No, No}},
        {REQUEST_SETTOBOOKMARK, {Cur, Two, Yes, No}},
        {REQUEST_SETTOCURSOR, {Cur, Two, No, No, Cur, Two, No, No}},
        {REQUEST_FIND, {Cur, Two, No, No, Two, {0, 0, 0, 0}, No, {0, 0}, Yes}},
        {REQUEST_LOCATE,
         {Cur, Two, No, No, {1, 0}, std::vector<uint8_t>(256, 0), Record, No, {0, 0}, Yes}},
        {REQUEST_SETRANGE, {Cur, Two, No, No, Two, {0, 0, 0, 0}, Seven, {0, 0, 0, 0}}},
        {REQUEST_RESETRANGE, {Cur, Two, No, No}}});
  // The semaphore is released before the table lock, the reverse of the order in which they were
  // taken. The record unlock between them has no record lock before it in this seed.
  Seed({{REQUEST_LOCKTABLE, {Cur}},
        {REQUEST_LOCKSEMAPHORE, {Cur, Seven}},
        {REQUEST_UNLOCKRECORD, {Cur, Prefix0, No, No, Two}},
        {REQUEST_UNLOCKSEMAPHORE, {Cur, Seven}},
        {REQUEST_UNLOCKTABLE, {Cur}},
        {REQUEST_FLUSHBUFFERS, {Cur, Yes, No, Yes, Yes, Yes}},
        {REQUEST_FLUSHOSBUFFERS, {Cur}},
        {REQUEST_TABLESIZE, {Cur}}});
  {
    // NOT N, a condition the server verifies again.
    auto Not = std::make_unique<TExpToken>();
    // A unary operator uses only its left operand, here the column N; the right one stays unset.
    Not->Category = ecUnary;
    Not->Code = opNot;
    Not->Left = std::make_unique<TExpToken>();
    Not->Left->Category = ecColumn;
    Not->Left->Name = Not->Left->Text = "N";
    std::vector<uint8_t> Tree;
    WriteExpressionTree(Not.get(), Tree);
    // The tree's length travels as a parameter of its own ahead of the bytes, so it can be taken
    // only once the tree is written.
    const uint32_t Length = static_cast<uint32_t>(Tree.size());
    const std::vector<uint8_t> L(reinterpret_cast<const uint8_t*>(&Length),
                                 reinterpret_cast<const uint8_t*>(&Length) + 4);
    Seed({{REQUEST_ADDEXPRFILTER, {Cur, L, Tree, Yes, No, Yes}},
          {REQUEST_ACTIVATEFILTER, {Cur, Prefix0, No, No, {1, 0, 0, 0}}},
          {REQUEST_DEACTIVATEFILTER, {Cur, Prefix0, No, No, {1, 0, 0, 0}}},
          {REQUEST_ADDCALLBACKFILTER, {Cur, No, Yes}},
          {REQUEST_ACTIVATEFILTER, {Cur, Prefix0, No, No, {0, 0, 0, 0}}},
          {REQUEST_DROPFILTER, {Cur, Prefix0, No, No, {0, 0, 0, 0}}}});
  }
  // The BLOB is opened with the plain record, and the requests on it then carry the record naming
  // slot -1. The read asks for 7 bytes from offset 1, more than the 3 bytes just written. The
  // second open has one flag fewer than the first.
  Seed({{REQUEST_OPENBLOB, {Cur, M, Record, {2}, No, No}},
        {REQUEST_PUTBLOB, {Cur, M, Slot1, {0, 0, 0, 0}, {3, 0, 0, 0}, T("abc"), No}},
        {REQUEST_GETBLOB, {Cur, M, Slot1, {1, 0, 0, 0}, Seven, No}},
        {REQUEST_TRUNCATEBLOB, {Cur, M, Slot1, {1, 0, 0, 0}, No}},
        {REQUEST_GETBLOBSIZE, {Cur, M, Slot1, No}},
        {REQUEST_FREEBLOB, {Cur, M, Slot1, No, Yes}},
        {REQUEST_OPENBLOB, {Cur, M, Record, {1}, No}},
        {REQUEST_FREEALLBLOBS, {Cur, Yes}}});
  // Record reads and writes, singly, read ahead and in blocks.
  {
    // Many is the largest 32-bit count, used where a request asks for a number of records, so the
    // server has to cope with far more than the table holds.
    const std::vector<uint8_t> Mark(4, 0), Off{0}, On{1}, Pair{2, 0, 0, 0},
        Many{0xFF, 0xFF, 0xFF, 0xFF};
    // Value is a byte of 1 followed by the number 7. The 3 in Blob matches the three characters
    // sent after it in the block requests.
    const std::vector<uint8_t> One{1, 0, 0, 0}, Value{1, 7, 0, 0, 0},
        Blob{1, 3, 0, 0, 0, 0, 0, 0, 0};
    Seed(
        {{REQUEST_APPENDRECORD, {Cur, Mark, Off, Off, Record, On, {0, 0, 0, 0}}},
         {REQUEST_GETNEXTRECORD, {Cur, Mark, On, Off, Pair}},
         {REQUEST_GETPRIORRECORD, {Cur, Mark, Off, On, Many}},
         {REQUEST_GETCURRECORD, {Cur, Mark, Off, Off, Record, On}},
         {REQUEST_OPENBLOB, {Cur, M, Record, {2}, Off, Off}},
         {REQUEST_MODIFYRECORD, {Cur, Mark, Off, Off, Slot1, On, On, One, One, Off, Pair, T("ab")}},
         {REQUEST_CLONECURRECORD, {Cur, Mark, Off, Off}},
         {REQUEST_DELETERECORD, {Cur, Mark, Off, Off, Record, On}},
         {REQUEST_CANCELRECORD, {Cur}}});
    Seed({{REQUEST_ADDRECORDBLOCK, {Cur, Record, Mark, Value, Blob, T("abc")}},
          {REQUEST_READFIRSTRECORDBLOCK, {Cur, Many}},
          {REQUEST_READNEXTRECORDBLOCK, {Cur, Pair}},
          {REQUEST_READPRIORRECORDBLOCK, {Cur, Pair}},
          {REQUEST_READLASTRECORDBLOCK, {Cur, Pair}},
          {REQUEST_READABSOLUTERECORDBLOCK, {Cur, Pair, Pair}},
          {REQUEST_READBOOKMARKRECORDBLOCK, {Cur, Many, Pair, On, Pair}},
          {REQUEST_REFRESHRECORDBLOCK, {Cur, One, Record, Pair}},
          {REQUEST_UPDATERECORDBLOCK, {Cur, Record, Pair, Value, Blob, T("xyz")}},
          {REQUEST_DELETERECORDBLOCK, {Cur, One, Record, Pair}}});
  }
  // Table maintenance: named tables on the closed cursor, then transfer, streams and indexes
  // on the open one.
  {
    TFieldDefinition N = EmptyFieldDefinition();
    N.FieldNo = 1;
    N.Name.Set("N");
    N.DataType = 6;
    TFieldDefinition Note = EmptyFieldDefinition();
    Note.FieldNo = 2;
    Note.Name.Set("NOTE");
    Note.DataType = 1;
    Note.Size = 8;
    TIndexDefinition ByN{};
    ByN.SetName("ByN");
    ByN.SetFieldNumber(1, 1);
    const TIndexDefinition Empty{};
    auto Raw = [](const void* D) {
      const auto* P = static_cast<const uint8_t*>(D);
      // Definitions travel as 768 raw bytes, so D must point to a field or index definition, not
      // to a smaller object.
      return std::vector<uint8_t>(P, P + 768);
    };
    const std::vector<uint8_t> Off{0}, On{1}, Mark(4, 0), All{0xFF, 0xFF, 0xFF, 0xFF},
        Zero{0, 0, 0, 0}, Page{0, 4, 0, 0}, Block{0, 2, 0, 0}, Major{1, 0}, Minor{0, 0},
        OneField{1, 0}, TwoFields{2, 0};
    auto Props = [&](std::vector<std::vector<uint8_t>> P) {
      // These twelve parameters open the create and the alter request alike. The second All is the
      // stop-word count, where all bits set means no list, so no words follow it.
      const std::vector<std::vector<uint8_t>> Head = {Zero, Major, Minor, Off, T(""),  T("d"),
                                                      Page, Block, All,   All, T(" "), T("")};
      P.insert(P.begin(), Head.begin(), Head.end());
      return P;
    };
    auto Create = Props({Off, OneField, Raw(&N), Off, Raw(&Empty), Raw(&Empty)});
    // Create has a flag after the table name. Alter has none there and carries three flags after
    // the properties instead, followed by two fields rather than one.
    Create.insert(Create.begin(), {Cur, T("T2"), Off});
    auto Alter = Props({On, On, On, TwoFields, Raw(&N), Raw(&Note), Off, Raw(&Empty), Raw(&Empty)});
    Alter.insert(Alter.begin(), {Cur, T("T2")});
    // The requests follow the life of one table: T2 is created, altered, checked, renamed to T3
    // and deleted. The cursor is closed before this and opened on "Fuzz" again afterwards, since
    // emptying works on the open table.
    Seed({{REQUEST_CLOSECURSOR, {Cur}},
          {REQUEST_GETDATAHEADER, {Cur, T("Fuzz")}},
          {REQUEST_CREATETABLE, Create},
          {REQUEST_ALTERTABLE, Alter},
          {REQUEST_REPAIRTABLE, {Cur, T("T2"), On, Off, On, On, Off}},
          {REQUEST_UPGRADETABLE, {Cur, T("T2"), On, On}},
          {REQUEST_OPTIMIZETABLE, {Cur, T("T2"), T(""), On, On}},
          {REQUEST_RENAMETABLE, {Cur, T("T2"), T("T3")}},
          {REQUEST_DELETETABLE, {Cur, T("T3")}},
          {REQUEST_OPENCURSOR, {Cur, T("Fuzz"), On, Off}},
          {REQUEST_EMPTYTABLE, {Cur}}});
    const std::vector<std::vector<uint8_t>> Transfer = {
        T("f.txt"), {','}, OneField, Raw(&N), T("yyyy-mm-dd"), T("hh:nn"), {'.'}, On, On};
    auto Positioned = [&](std::vector<std::vector<uint8_t>> P) {
      // Puts the handle and the position prefix, a zero bookmark with two zero flags, in front of
      // the request's own parameters.
      P.insert(P.begin(), {Cur, Mark, Off, Off});
      return P;
    };
    // Export and import share one parameter list, and the export goes first so that the import
    // finds the file it names.
    Seed({{REQUEST_COPYTABLE, {Cur, T(""), T("C"), On, On}},
          {REQUEST_EXPORTTABLE, Positioned(Transfer)},
          {REQUEST_IMPORTTABLE, Positioned(Transfer)},
          {REQUEST_SAVETOSTREAM, Positioned({Off, On})},
          {REQUEST_LOADFROMSTREAM, Positioned({{3, 0, 0, 0}, T("abc"), {2}, On, On})}});
    // The index is added and deleted by name, then the same definition serves as the primary index
    // before all indexes are dropped.
    Seed({{REQUEST_CLOSECURSOR, {Cur}},
          {REQUEST_OPENCURSOR, {Cur, T("Fuzz"), On, Off}},
          {REQUEST_ADDSECONDARYINDEX, Positioned({Raw(&ByN), On, On})},
          {REQUEST_DELETEINDEX, Positioned({T("ByN")})},
          {REQUEST_ADDPRIMARYINDEX, Positioned({Raw(&ByN), Off, Off})},
          {REQUEST_DELETEALLINDEXES, Positioned({})}});
  }
  if (const char* Dump = std::getenv("REQUEST_FUZZ_SEED_DIR")) {
    // Writes the seeds as the long form's corpus files.
    for (size_t I = 0; I < Seeds.size(); ++I) {
      // Opening a stream does not create directories, so the named one must already exist; the
      // files are called seed0, seed1 and so on.
      std::ofstream Out(std::string(Dump) + "/seed" + std::to_string(I), std::ios::binary);
      Out.write(reinterpret_cast<const char*>(Seeds[I].data()), std::streamsize(Seeds[I].size()));
    }
  }

  // The seeds run unchanged before any mutation, so a failure here points to a well-formed input.
  for (const auto& In : Seeds) ASSERT_TRUE(Harness.Run(In.data(), In.size()));
  // Mutations: flipped bytes, cut inputs and random codes, with a fixed seed.
  std::mt19937 Random(20261215);
  for (int Round = 0; Round < 600; ++Round) {
    std::vector<uint8_t> In = Seeds[Random() % Seeds.size()];
    const int Flips = 1 + Random() % 4;
    // Overwrites one to four bytes with random values; the same byte may be hit twice. The check
    // for an empty input keeps the modulo from dividing by zero.
    for (int F = 0; F < Flips && !In.empty(); ++F) In[Random() % In.size()] = uint8_t(Random());
    // About one input in four is cut. The + 1 lets the new length be anything from 0 to the full
    // size: 20 bytes can become 0 to 20.
    if (Random() % 4 == 0) In.resize(Random() % (In.size() + 1));
    // Since the generator's seed is fixed, the printed round is enough to find the failing input
    // again.
    ASSERT_TRUE(Harness.Run(In.data(), In.size())) << Round;
  }
  // The server still serves a clean input.
  EXPECT_TRUE(Harness.Run(Seeds[0].data(), Seeds[0].size()));
}

}  // namespace
}  // namespace peldan
