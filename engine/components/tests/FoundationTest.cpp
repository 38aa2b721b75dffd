/*
 * Exercises the basic component classes without opening a database: variant conversions and
 * copies, message formatting, component ownership, collections, string lists and streams. Each
 * test builds its own objects, and where events matter a callback counts them or appends to a
 * local log, so their number and order can be compared exactly. Several error texts are compared
 * literally, so rewording a message breaks these tests too. The stream test writes a real file to
 * a temporary folder and removes it before and after use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/components/Abort.h"
#include "engine/components/Collection.h"
#include "engine/components/Component.h"
#include "engine/components/DefCollection.h"
#include "engine/components/FileStream.h"
#include "engine/components/ListError.h"
#include "engine/components/MemoryStream.h"
#include "engine/components/Messages.h"
#include "engine/components/StringList.h"
#include "engine/components/Variant.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

TEST(VariantTest, ConversionsAreExactOrRaise) {
  EXPECT_EQ(TVariant("12").AsInteger(), 12);
  EXPECT_EQ(TVariant(" -7").AsInt64(), -7);
  // Currency is an integer scaled by 10000: "12.5" becomes 125000 here, and 123456 prints as
  // 12.3456 further down.
  EXPECT_EQ(TVariant("12.5").AsCurrency(), 125000);
  EXPECT_DOUBLE_EQ(TVariant("2.25").AsDouble(), 2.25);
  EXPECT_EQ(TVariant(int32_t(42)).AsString(), "42");
  EXPECT_EQ(TVariant(true).AsString(), "True");
  EXPECT_TRUE(TVariant("true").AsBoolean());
  EXPECT_EQ(TVariant::FromCurrency(123456).AsString(), "12.3456");
  EXPECT_EQ(TVariant(4.0).AsInteger(), 4);
  // An empty variant converts to zero or to empty text, whereas Null raises a cast error below.
  EXPECT_EQ(TVariant().AsInteger(), 0);
  EXPECT_EQ(TVariant().AsString(), "");
  // Dates count days and the fraction is the time of day, so 45352 is 2024-03-01 and a further .5
  // adds twelve hours.
  EXPECT_EQ(TVariant::FromDate(45352).AsString(), "2024-03-01");
  EXPECT_EQ(TVariant::FromDate(45352.5).AsString(), "2024-03-01 12:00:00");
  EXPECT_DOUBLE_EQ(TVariant("2024-03-01").AsDateTime(), 45352);
  // A day that does not exist raises; it is not rolled over into March.
  EXPECT_THROW(TVariant("2024-02-30").AsDateTime(), EConvertError);

  // Each value fails for its own reason: a trailing letter, no digits, a fraction, 2^40 beyond 32
  // bits, and 5/10000, which is again a fraction. 4.0 passes above because nothing is lost.
  const TVariant BadConversions[] = {TVariant("12a"), TVariant(""), TVariant(4.5),
                                     TVariant(int64_t(1) << 40), TVariant::FromCurrency(5)};
  for (const auto& V : BadConversions) {
    try {
      (void)V.AsInteger();
      ADD_FAILURE() << "no error for " << V.AsString();
    } catch (const EVariantTypeCastError&) {
      // The cast error is caught first, so it cannot pass for a conversion error in the handler
      // below.
      ADD_FAILURE() << "cast error instead of conversion error";
    } catch (const EVariantError& E) {
      EXPECT_STREQ(E.what(), "バリアント型の変換が正しくありません");
    }
  }
  // Null and arrays hold no single value to convert, so they raise the cast error with its own
  // text.
  const TVariant BadCasts[] = {TVariant::Null(), TVariant::FromArray({TVariant(int32_t(1))})};
  for (const auto& V : BadCasts) {
    try {
      (void)V.AsInteger();
      ADD_FAILURE();
    } catch (const EVariantTypeCastError& E) {
      EXPECT_STREQ(E.what(), "型変換が正しくありません");
    }
  }
}

TEST(VariantTest, ChangeTypeChecksTheTargetRange) {
  EXPECT_EQ(TVariant(int32_t(300)).ChangeType(varSmallint).VarType(), varSmallint);
  // 300 fits a smallint but exceeds a byte's 255, and -1 has no unsigned form.
  EXPECT_THROW(TVariant(int32_t(300)).ChangeType(varByte), EVariantError);
  EXPECT_THROW(TVariant(int32_t(-1)).ChangeType(varWord), EVariantError);
  EXPECT_EQ(TVariant("3").ChangeType(varInt64), TVariant(int64_t(3)));
  EXPECT_TRUE(TVariant::Null().ChangeType(varNull).IsNull());
  EXPECT_THROW(TVariant::Null().ChangeType(varInteger), EVariantTypeCastError);
  auto Bytes = TVariant::FromBytes({1, 2, 3});
  // The type code is the array flag combined with the element type.
  EXPECT_EQ(Bytes.VarType(), varArray | varByte);
  EXPECT_EQ(Bytes.AsBytes(), (std::vector<uint8_t>{1, 2, 3}));
}

// A copy holds its own text, bytes and items, whatever the copied value does afterwards.
TEST(VariantTest, CopiesKeepTheirTextBytesAndItems) {
  const TVariant Values[] = {TVariant(int32_t(-7)),
                             TVariant("長い文字列も短い文字列も同じように写る"),
                             TVariant::FromBytes({0, 1, 255}),
                             TVariant::FromArray({TVariant(int32_t(1)), TVariant("a"),
                                                  TVariant::FromArray({TVariant(2.5)})}),
                             TVariant::Null(),
                             TVariant()};
  for (const TVariant& V : Values) {
    SCOPED_TRACE(V.VarType());
    TVariant Copy(V);
    EXPECT_EQ(Copy.VarType(), V.VarType());
    // Empty and Null values are compared by type alone.
    if (!V.IsEmptyOrNull()) EXPECT_EQ(Copy, V);
    EXPECT_EQ(Copy.Items().size(), V.Items().size());
    // The target starts with a value of its own, so the assignment has to replace content and
    // type.
    TVariant Assigned(int32_t(99));
    Assigned = V;
    EXPECT_EQ(Assigned.VarType(), V.VarType());
    if (!V.IsEmptyOrNull()) EXPECT_EQ(Assigned, V);
    Assigned = Assigned;
    EXPECT_EQ(Assigned.VarType(), V.VarType());
    // The copy stays when the original is moved away.
    TVariant Source(V);
    TVariant Moved(std::move(Source));
    // Giving the moved-from variant a new value must not reach the value that was moved out of it.
    Source = TVariant(int32_t(1));
    if (!V.IsEmptyOrNull()) EXPECT_EQ(Moved, V);
  }
  TVariant Nested = Values[3];
  EXPECT_EQ(Nested.Items()[2].Items()[0].AsDouble(), 2.5);
  EXPECT_NE(&Nested.Items()[2], &Values[3].Items()[2]) << "the items are copied, not shared";
  EXPECT_FALSE(TVariant::FromArray({TVariant(int32_t(1))}) ==
               TVariant::FromArray({TVariant(int32_t(2))}));
  // A scalar answers with an empty item list and does not raise, which lets the loop above compare
  // item counts for every value.
  EXPECT_TRUE(TVariant(int32_t(5)).Items().empty());
}

TEST(MessagesTest, FormatAndComponentPrefix) {
  EXPECT_EQ(FormatMessage(SFieldRangeError, {"40000", "SEQ"}),
            "値 40000 は項目 'SEQ' の範囲外です");
  // A doubled percent sign prints as one and uses up no argument, so "5" goes to %d. Arguments are
  // text even for a number.
  EXPECT_EQ(FormatMessage("100%% %d", {"5"}), "100% 5");
  // Without a name the component adds no prefix; once it is called Table1, its name and a colon
  // come before the message.
  TComponent C(nullptr);
  try {
    DatabaseError(SRecordNotFound, &C);
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "レコードが見つかりません");
  }
  C.SetName("Table1");
  try {
    DatabaseErrorFmt(SFieldRequired, {"CODE"}, &C);
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Table1: 項目 'CODE' には値が必要です");
  }
  try {
    Abort();
  } catch (const std::exception& E) {
    // Catching through std::exception also proves that EAbort derives from it.
    EXPECT_NE(dynamic_cast<const EAbort*>(&E), nullptr);
  }
}

// Records its own end, and every notice it hears, into a shared log.
class TLoggingComponent : public TComponent {
 public:
  // The log is held by reference and written to by the destructor, so it must outlive the
  // component.
  TLoggingComponent(TComponent* Owner, std::string N, std::vector<std::string>& Log)
      : TComponent(Owner), FLog(Log) {
    SetName(N);
  }
  ~TLoggingComponent() override { FLog.push_back("free " + Name()); }

 protected:
  void Notification(TComponent* C, TOperation Op) override {
    FLog.push_back(Name() + (Op == TOperation::opInsert ? " +" : " -") + C->Name());
    TComponent::Notification(C, Op);
  }

 private:
  std::vector<std::string>& FLog;
};

TEST(ComponentTest, OwnerFreesChildrenLastFirstAndNotifies) {
  std::vector<std::string> Log;
  {
    auto* Root = new TLoggingComponent(nullptr, "root", Log);
    new TLoggingComponent(Root, "a", Log);
    auto* B = new TLoggingComponent(Root, "b", Log);
    new TLoggingComponent(Root, "c", Log);
    EXPECT_EQ(Root->FindComponent("B"), B);
    delete B;  // takes itself out of its owner
    EXPECT_EQ(Root->ComponentCount(), 2);
    // Drops the notices from construction and from the end of b, leaving just those of the owner's
    // end.
    Log.clear();
    // Once root's own destructor body has run, virtual calls on it no longer reach the logging
    // override, so no "root -c" appears. The notice to a comes before c's destructor writes "free
    // c".
    delete Root;
  }
  // The derived part of the owner has gone when its children are freed, last first; the
  // remaining siblings hear of each.
  EXPECT_EQ(Log, (std::vector<std::string>{"free root", "a -c", "free c", "free a"}));

  // A free-notification peer hears of the end of a component it does not own.
  Log.clear();
  // Log is declared earlier, so it still exists when Watcher's destructor appends to it.
  TLoggingComponent Watcher(nullptr, "w", Log);
  auto* Other = new TLoggingComponent(nullptr, "o", Log);
  Watcher.FreeNotification(Other);
  delete Other;
  EXPECT_EQ(Log, (std::vector<std::string>{"free o", "w -o"}));
}

// Supplies the class name from which an unnamed item's display name is built, followed by its
// index, as in TPELDANParam0.
class TTestItem : public TNamedItem {
 public:
  std::string_view ClassName() const override { return "TPELDANParam"; }
};

TEST(CollectionTest, UpdatesGiveOneNoticeAndNamesIgnoreCase) {
  TDefCollection Defs(nullptr, nullptr, [] { return std::make_unique<TTestItem>(); });
  int Notices = 0;
  Defs.OnChange = [&](TCollectionItem*) { ++Notices; };
  Defs.BeginUpdate();
  // Three additions and a rename inside one update add up to a single notice at EndUpdate.
  for (int I = 0; I < 3; ++I) Defs.Add();
  static_cast<TNamedItem*>(Defs.Item(1))->SetName("Code");
  Defs.EndUpdate();
  EXPECT_EQ(Notices, 1);
  EXPECT_EQ(Defs.Item(0)->DisplayName(), "TPELDANParam0");
  EXPECT_EQ(Defs.Item(1)->DisplayName(), "Code");
  EXPECT_EQ(Defs.IndexOf("CODE"), 1);
  EXPECT_EQ(Defs.Find("cOdE"), Defs.Item(1));
  EXPECT_EQ(Defs.Find("Cod"), nullptr);
  // "Code" moves from index 1 to 0 and the unnamed first item slides to 1. Its display name
  // follows its current index, hence TPELDANParam1.
  Defs.Item(1)->SetIndex(0);
  EXPECT_EQ(Defs.IndexOf("code"), 0);
  EXPECT_EQ(Defs.Item(1)->DisplayName(), "TPELDANParam1");
  EXPECT_FALSE(Defs.Updated());
  // The definitions count as updated once the callback has run, and the next rename clears that
  // mark.
  Defs.UpdateDefs([] {});
  EXPECT_TRUE(Defs.Updated());
  static_cast<TNamedItem*>(Defs.Item(2))->SetName("X");
  EXPECT_FALSE(Defs.Updated());
  try {
    Defs.Item(3);
    ADD_FAILURE();
  } catch (const EListError& E) {
    EXPECT_STREQ(E.what(), "リストのインデックスが範囲を超えています (3)");
  }
}

TEST(StringListTest, TextRoundTripsMixedLineEnds) {
  TStringList L;
  // CR LF, a lone CR and a lone LF each end a line, so "\n\n" yields an empty one. Text() ends
  // every line with CR LF, and reading that back adds no extra line after the last.
  L.SetText("a\r\nb\rc\n\nd");
  EXPECT_EQ(L.Items(), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(L.Text(), "a\r\nb\r\nc\r\n\r\nd\r\n");
  TStringList M;
  M.SetText(L.Text());
  EXPECT_EQ(M.Items(), L.Items());
  M.SetText("");
  EXPECT_EQ(M.Count(), 0);
}

TEST(StringListTest, OneNoticePerUpdateSortedAndDuplicates) {
  TStringList L;
  int Changes = 0;
  L.OnChange = [&](TStringList&) { ++Changes; };
  L.BeginUpdate();
  L.Add("x");
  L.Add("y");
  L.Delete(0);
  L.EndUpdate();
  EXPECT_EQ(Changes, 1);
  L.Add("z");
  EXPECT_EQ(Changes, 2);

  TStringList S;
  // Sorting ignores case. Adding "B" therefore finds "b" and returns its index 1; with dupError
  // the same situation raises.
  S.SetSorted(true);
  S.Add("b");
  S.Add("A");
  S.Add("c");
  EXPECT_EQ(S.Add("B"), 1);  // ignored duplicate, case-insensitive
  EXPECT_EQ(S.Items(), (std::vector<std::string>{"A", "b", "c"}));
  S.Duplicates = TDuplicates::dupError;
  EXPECT_THROW(S.Add("C"), EListError);
  // The order decides the place in a sorted list, so inserting at a chosen index is refused.
  EXPECT_THROW(S.Insert(0, "q"), EListError);
  EXPECT_EQ(S.IndexOf("C"), 2);
  EXPECT_THROW(S.Strings(-1), EListError);
}

// Builds a path in the folder named by the environment variable, or else in the system's temporary
// folder. The folder is created if needed, the file is not.
std::string TempPath(const char* Name) {
  const char* Dir = std::getenv("TESSARY_TEST_TMP");
  std::filesystem::path P = Dir ? Dir : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(P);
  return (P / Name).string();
}

TEST(StreamTest, MemoryAndFileStreams) {
  TMemoryStream M;
  M.WriteBuffer("hello", 5);
  EXPECT_EQ(M.Seek(0, TSeekOrigin::soEnd), 5);
  // Seek returns the new position. From 3 only "lo" is left, so a request for 8 bytes yields 2.
  EXPECT_EQ(M.Seek(-2, TSeekOrigin::soCurrent), 3);
  char Buf[8] = {};
  EXPECT_EQ(M.Read(Buf, 8), 2);
  EXPECT_EQ(std::string(Buf, 2), "lo");
  // Writing at 8, past the end at 5, grows the stream to 9 bytes; the gap reads as zero, as
  // checked at 6.
  M.Seek(8, TSeekOrigin::soBeginning);
  M.WriteBuffer("!", 1);
  EXPECT_EQ(M.Size(), 9);
  EXPECT_EQ(M.Bytes()[6], 0);
  M.SetPosition(7);
  try {
    // Two bytes remain from 7. ReadBuffer raises unless it gets all three, where Read would return
    // a short count.
    M.ReadBuffer(Buf, 3);
    ADD_FAILURE();
  } catch (const EReadError& E) {
    EXPECT_STREQ(E.what(), "ストリームの読み込みエラー");
  }
  // Shrinking below the current position pulls the position back to the new end.
  M.SetSize(4);
  EXPECT_EQ(M.Position(), 4);

  const std::string Path = TempPath("components_stream.bin");
  std::filesystem::remove(Path);
  // Saves the four bytes "hell". The blocks below close each stream before the file is opened
  // again.
  M.SaveToFile(Path);
  {
    TFileStream F(Path, fmOpenRead);
    EXPECT_EQ(F.Size(), 4);
    EXPECT_THROW(F.WriteBuffer("x", 1), EWriteError);
  }
  {
    TFileStream F(Path, fmOpenReadWrite);
    // Cuts the file to "he", so that writing at the end gives "heyz".
    F.SetSize(2);
    F.Seek(0, TSeekOrigin::soEnd);
    F.WriteBuffer("yz", 2);
  }
  TMemoryStream Back;
  Back.LoadFromFile(Path);
  EXPECT_EQ(std::string(Back.Bytes().begin(), Back.Bytes().end()), "heyz");
  EXPECT_THROW(TFileStream(Path + ".missing", fmOpenRead), EFOpenError);
  std::filesystem::remove(Path);
}

}  // namespace
}  // namespace peldan
