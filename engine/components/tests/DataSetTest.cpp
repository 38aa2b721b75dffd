/*
 * Drives a dataset over in-memory records through navigation, editing, events, bookmarks,
 * calculated fields and links to controls. The dataset keeps a ring of record buffers whose size
 * follows the wish of an attached link, so the main tests run with a ring of one and with a larger
 * one. Records carry their number as ID, which makes the current record easy to check after each
 * move. Errors are compared by message where the text matters and by type elsewhere.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/Abort.h"
#include "engine/components/DataLink.h"
#include "engine/components/DataSource.h"
#include "engine/components/Field.h"
#include "engine/components/IntegerField.h"
#include "engine/components/MasterDataLink.h"
#include "engine/components/Messages.h"
#include "engine/components/tests/FakeDataSet.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {
namespace {

// A dataset of N records whose ID is 1..N.
std::unique_ptr<TFakeDataSet> MakeIdSet(int N) {
  // Each ID is written as four raw bytes at offset 0 of the record, bypassing the fields, so the
  // records exist before the dataset is opened.
  auto D = std::make_unique<TFakeDataSet>(
      nullptr, std::vector<TFakeFieldDef>{{"ID", TFieldType::ftInteger},
                                          {"NAME", TFieldType::ftString, 10}});
  for (int32_t I = 1; I <= N; ++I) D->PutRaw(D->AddRecord(), 0, &I, 4);
  return D;
}

// Counts what reaches it; its buffer wish sets the ring size. OnUpdateData stands for a control
// that writes what was typed into it when the data source asks.
class TCountingLink : public TDataLink {
 public:
  std::vector<TDataEvent> Events;
  std::function<void()> OnUpdateData;
  // The event is logged first and then passed on, as the base class needs it to keep the link's
  // own state in step.
  void DataEvent(TDataEvent Event, intptr_t Info) override {
    Events.push_back(Event);
    TDataLink::DataEvent(Event, Info);
  }
  void UpdateData() override {
    if (OnUpdateData) OnUpdateData();
  }
  int Count(TDataEvent E) const {
    return static_cast<int>(std::count(Events.begin(), Events.end(), E));
  }
};

// An open dataset joined to a link through a source. The link states its buffer wish before the
// dataset opens, so the ring starts at that size. Members are destroyed in reverse order: the link
// goes first and the dataset last.
struct TRing {
  std::unique_ptr<TFakeDataSet> D;
  TDataSource Source{nullptr};
  TCountingLink Link;
  TRing(int Records, int Buffers) : D(MakeIdSet(Records)) {
    Source.SetDataSet(D.get());
    Link.SetBufferCount(Buffers);
    Link.SetDataSource(&Source);
    D->Open();
  }
  int Id() { return D->FieldByName("ID")->AsInteger(); }
};

TEST(DataSetNavigationTest, WalksEveryRingSize) {
  // Covers no records, fewer records than buffers and more records than buffers. With one buffer
  // even a single step has to fetch.
  for (int Records : {0, 1, 3, 25}) {
    for (int Buffers : {1, 10}) {
      SCOPED_TRACE("records " + std::to_string(Records) + " buffers " + std::to_string(Buffers));
      TRing R(Records, Buffers);
      EXPECT_EQ(R.D->BufferCount(), Buffers);
      R.D->First();
      EXPECT_TRUE(R.D->Bof());
      EXPECT_EQ(R.D->Eof(), Records == 0);
      std::vector<int> Forward;
      while (!R.D->Eof()) {
        // Eof turns true only when Next fails to move, not on reaching the last record, so this
        // loop still visits that one.
        Forward.push_back(R.Id());
        EXPECT_EQ(R.D->RecNo(), R.Id());
        R.D->Next();
      }
      std::vector<int> Expected;
      for (int I = 1; I <= Records; ++I) Expected.push_back(I);
      EXPECT_EQ(Forward, Expected);

      R.D->Last();
      EXPECT_TRUE(R.D->Eof());
      std::vector<int> Backward;
      while (!R.D->Bof()) {
        Backward.push_back(R.Id());
        R.D->Prior();
      }
      std::reverse(Expected.begin(), Expected.end());
      EXPECT_EQ(Backward, Expected);

      if (Records == 25) {
        R.D->First();
        // MoveBy returns the distance really moved. From 1, 17 steps reach 18; going back 15
        // reaches 3. From there only 22 steps remain to 25, so asking for 40 gives 22 and sets
        // Eof, and asking for -30 then gives -24 and sets Bof.
        EXPECT_EQ(R.D->MoveBy(17), 17);  // past the ring's end
        EXPECT_EQ(R.Id(), 18);
        EXPECT_EQ(R.D->MoveBy(-15), -15);  // back across its start
        EXPECT_EQ(R.Id(), 3);
        EXPECT_EQ(R.D->MoveBy(40), 22);
        EXPECT_TRUE(R.D->Eof());
        EXPECT_EQ(R.Id(), 25);
        EXPECT_EQ(R.D->MoveBy(-30), -24);
        EXPECT_TRUE(R.D->Bof());
        EXPECT_EQ(R.D->RecNo(), 1);
      }
      if (Records == 0) {
        EXPECT_TRUE(R.D->IsEmpty());
        EXPECT_TRUE(R.D->Bof() && R.D->Eof());
        EXPECT_TRUE(R.D->FieldByName("ID")->IsNull());
      }
    }
  }
}

// Resizing the ring must not change the current record, whether it grows from 3 to 10 or shrinks
// to 2 at the end of the data.
TEST(DataSetNavigationTest, RingFollowsTheLinksWishWhileOpen) {
  TRing R(25, 3);
  R.D->MoveBy(10);
  EXPECT_EQ(R.Id(), 11);
  R.Link.SetBufferCount(10);  // grows around the current record
  EXPECT_EQ(R.D->BufferCount(), 10);
  EXPECT_EQ(R.D->RingRecordCount(), 10);
  EXPECT_EQ(R.Id(), 11);
  // The link counts from the first record of its own window, so its position is the dataset's
  // position less that start.
  EXPECT_EQ(R.Link.ActiveRecord(), R.D->ActiveRecord() - R.Link.FirstRecord());
  EXPECT_LT(R.Link.ActiveRecord(), 10);
  R.D->Last();
  R.Link.SetBufferCount(2);  // shrinks, keeping the current record
  EXPECT_EQ(R.D->BufferCount(), 2);
  EXPECT_EQ(R.Id(), 25);
  R.D->Prior();
  EXPECT_EQ(R.Id(), 24);
  R.D->MoveBy(-5);
  EXPECT_EQ(R.Id(), 19);

  // A cursor moved without the ring goes back to the ring's records first.
  EXPECT_EQ(R.D->CountByWalking(), 25);
  // The ring still stands on 19 after the count, so Next must give 20. Without the cursor being
  // put back it would continue from where the walk ended.
  R.D->Next();
  EXPECT_EQ(R.Id(), 20);
  EXPECT_EQ(R.D->CountByWalking(), 25);
  R.D->Prior();
  R.D->Prior();
  EXPECT_EQ(R.Id(), 18);
  R.D->Next();

  // Another writer's change shows after Refresh.
  int32_t V = 999;
  // Index 18 is zero-based and holds ID 19, the current record. The buffer keeps the old value
  // until Refresh reads it again.
  R.D->PutRaw(18, 0, &V, 4);
  EXPECT_EQ(R.Id(), 19);
  R.D->Refresh();
  EXPECT_EQ(R.Id(), 999);
  R.D->Close();
  EXPECT_EQ(R.D->BufferCount(), 0);
}

TEST(DataSetEditingTest, EditPostCancelInsertAppendDelete) {
  for (int Buffers : {1, 10}) {
    SCOPED_TRACE("buffers " + std::to_string(Buffers));
    TRing R(25, Buffers);
    // Found although the field is called NAME: lookup ignores case.
    TField* Name = R.D->FieldByName("name");
    R.D->MoveBy(4);
    R.D->Edit();
    EXPECT_EQ(R.D->State(), TDataSetState::dsEdit);
    Name->SetAsString("abc");
    R.D->Post();
    EXPECT_EQ(R.D->State(), TDataSetState::dsBrowse);
    EXPECT_EQ(R.Id(), 5);
    EXPECT_EQ(Name->AsString(), "abc");
    EXPECT_EQ(R.D->Stored(4, "NAME")[0], 'a');

    R.D->Edit();
    Name->SetAsString("zzz");
    // During an edit OldValue still gives the value from before it, which Cancel then brings back.
    EXPECT_EQ(Name->OldValue().AsString(), "abc");
    R.D->Cancel();
    EXPECT_EQ(Name->AsString(), "abc");
    EXPECT_EQ(R.D->Stored(4, "NAME")[0], 'a');

    // Insert in the middle of a full ring; the posted record stays active.
    R.D->First();
    R.D->MoveBy(5);
    EXPECT_EQ(R.Id(), 6);
    R.D->Insert();
    EXPECT_EQ(R.D->State(), TDataSetState::dsInsert);
    // A pending new record has no position yet. Once posted it takes position 6, and the former
    // sixth record follows it.
    EXPECT_EQ(R.D->RecNo(), 0);
    R.D->FieldByName("ID")->SetAsInteger(100);
    R.D->Post();
    EXPECT_EQ(R.Id(), 100);
    EXPECT_EQ(R.D->RecNo(), 6);
    R.D->Next();
    EXPECT_EQ(R.Id(), 6);
    R.D->Prior();
    R.D->Prior();
    EXPECT_EQ(R.Id(), 5);

    R.D->Append();
    R.D->FieldByName("ID")->SetAsInteger(200);
    R.D->Post();
    EXPECT_EQ(R.Id(), 200);
    // The 25 starting records plus the inserted and the appended one. The two deletions further
    // down bring the count back to 25.
    EXPECT_EQ(R.D->RecordCount(), 27);
    R.D->Last();
    EXPECT_EQ(R.Id(), 200);

    // Deleting the last record makes the previous one current, a middle one the next.
    R.D->Delete();
    EXPECT_EQ(R.Id(), 25);
    R.D->First();
    R.D->Next();
    R.D->Delete();
    EXPECT_EQ(R.Id(), 3);
    EXPECT_EQ(R.D->RecordCount(), 25);

    // A pending change is posted by navigation; an unchanged edit is cancelled.
    R.D->Edit();
    Name->SetAsString("moved");
    R.D->Next();
    EXPECT_EQ(R.D->State(), TDataSetState::dsBrowse);
    R.D->Prior();
    EXPECT_EQ(Name->AsString(), "moved");
    // What a control holds is written to the record before navigation leaves it.
    R.D->Edit();
    // Set only after Edit, to stand for typed text that has not reached the field. It is cleared
    // right after Next so that the following move writes nothing more.
    R.Link.OnUpdateData = [&] { Name->SetAsString("typed"); };
    R.D->Next();
    R.Link.OnUpdateData = nullptr;
    R.D->Prior();
    EXPECT_EQ(Name->AsString(), "typed");
  }
}

TEST(DataSetEditingTest, EmptyDataSetAndMisuse) {
  TRing R(0, 1);
  // Edit on an empty dataset has no record to change, so it starts an insert.
  R.D->Edit();
  EXPECT_EQ(R.D->State(), TDataSetState::dsInsert);
  R.D->FieldByName("ID")->SetAsInteger(1);
  R.D->Post();
  EXPECT_EQ(R.D->RecordCount(), 1);
  EXPECT_EQ(R.Id(), 1);

  try {
    // Post returned the dataset to browse state, where a field refuses a new value.
    R.D->FieldByName("ID")->SetAsInteger(2);
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Table is not in edit or insert mode");
  }
  try {
    R.D->FieldByName("NOPE");
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "項目 'NOPE' が見つかりません");
  }
  // Removes the only record, so the second Delete finds the dataset empty and raises.
  R.D->Delete();
  try {
    R.D->Delete();
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "データセットが空のため, この操作は実行できません");
  }
  R.D->ReadOnlyCursor = true;
  EXPECT_THROW(R.D->Append(), EDatabaseError);
  R.D->Close();
  try {
    R.D->First();
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "データセットは閉じているため, この操作は実行できません");
  }
}

TEST(DataSetEditingTest, RequiredCheckAndErrorLoop) {
  TFakeDataSet D(nullptr, {{"CODE", TFieldType::ftInteger, 0, true}, {"V", TFieldType::ftInteger}});
  // The four bytes are the little-endian integer 1, the value of CODE.
  D.PutRaw(D.AddRecord(), 0, "\x01\0\0\0", 4);
  D.Open();
  D.Edit();
  D.FieldByName("CODE")->Clear();
  try {
    D.Post();
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "項目 'CODE' には値が必要です");
  }
  // A failed required check leaves the edit open, so the value can be supplied and posted again.
  EXPECT_EQ(D.State(), TDataSetState::dsEdit);

  D.FieldByName("CODE")->SetAsInteger(7);
  // Two failures with a retry answer each mean two handler calls, and the third try stores the
  // record once.
  D.FailPosts = 2;
  int Calls = 0;
  D.OnPostError = [&](TDataSet&, const std::exception& E, TDataAction& A) {
    ++Calls;
    EXPECT_NE(dynamic_cast<const EPELDANEngineError*>(&E), nullptr);
    A = TDataAction::daRetry;
  };
  D.Post();
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(D.PostCount, 1);
  EXPECT_EQ(D.Stored(0, "CODE")[0], 7);

  D.Edit();
  D.FieldByName("V")->SetAsInteger(1);
  D.FailPosts = 1;
  D.OnPostError = [](TDataSet&, const std::exception&, TDataAction& A) {
    A = TDataAction::daAbort;
  };
  // The abort answer replaces the engine error with a silent EAbort. With no handler the engine
  // error itself reaches the caller. Both leave the record in edit state, so Cancel is needed
  // afterwards.
  EXPECT_THROW(D.Post(), EAbort);
  EXPECT_EQ(D.State(), TDataSetState::dsEdit);
  D.OnPostError = nullptr;
  D.FailPosts = 1;
  EXPECT_THROW(D.Post(), EPELDANEngineError);
  D.Cancel();

  D.FailLock = true;
  EXPECT_THROW(D.Edit(), EPELDANEngineError);
  EXPECT_EQ(D.State(), TDataSetState::dsBrowse);
  D.FailLock = false;
  D.FailDelete = true;
  int DeleteCalls = 0;
  D.OnDeleteError = [&](TDataSet& S, const std::exception&, TDataAction& A) {
    ++DeleteCalls;
    // Removes the cause before asking for a retry; otherwise the same failure would come back on
    // each try.
    static_cast<TFakeDataSet&>(S).FailDelete = false;
    A = TDataAction::daRetry;
  };
  D.Delete();
  EXPECT_EQ(DeleteCalls, 1);
  EXPECT_TRUE(D.IsEmpty());
}

TEST(DataSetEditingTest, EventOrderOfInsertPostAndDelete) {
  std::vector<std::string> Log;  // outlives the dataset, whose close is logged too
  TRing R(3, 10);
  // Makes a handler that logs a fixed name. N is captured by value because the parameter is gone
  // once Rec returns.
  auto Rec = [&](const char* N) { return [&Log, N](TDataSet&) { Log.push_back(N); }; };
  R.D->BeforeInsert = Rec("BeforeInsert");
  R.D->AfterInsert = Rec("AfterInsert");
  R.D->BeforeScroll = Rec("BeforeScroll");
  R.D->AfterScroll = Rec("AfterScroll");
  R.D->OnNewRecord = Rec("OnNewRecord");
  R.D->BeforePost = Rec("BeforePost");
  R.D->AfterPost = Rec("AfterPost");
  R.D->BeforeDelete = Rec("BeforeDelete");
  R.D->AfterDelete = Rec("AfterDelete");
  R.D->OnCalcFields = Rec("OnCalcFields");  // no calculated fields: never called
  R.Source.OnStateChange = [&](TDataSource& S) {
    Log.push_back(S.State() == TDataSetState::dsInsert ? "State:insert" : "State:other");
  };
  R.D->Insert();
  R.D->FieldByName("ID")->SetAsInteger(9);
  R.D->Post();
  // The state changes before OnNewRecord, so that handler can already set field values. On
  // posting, the state has left insert before AfterPost runs.
  EXPECT_EQ(Log, (std::vector<std::string>{"BeforeInsert", "BeforeScroll", "State:insert",
                                           "OnNewRecord", "AfterInsert", "AfterScroll",
                                           "BeforePost", "State:other", "AfterPost"}));
  Log.clear();
  R.D->Delete();
  EXPECT_EQ(Log, (std::vector<std::string>{"BeforeDelete", "BeforeScroll", "AfterDelete",
                                           "AfterScroll"}));
}

TEST(DataSetBookmarkTest, SurvivesInsertsAndFailsWhenDeleted) {
  TRing R(25, 10);
  R.D->MoveBy(19);
  TBookmark B = R.D->GetBookmark();
  ASSERT_EQ(B.size(), 4u);
  R.D->First();
  for (int I = 0; I < 3; ++I) {
    R.D->Insert();
    R.D->FieldByName("ID")->SetAsInteger(1000 + I);
    R.D->Post();
  }
  R.D->GotoBookmark(B);
  EXPECT_EQ(R.Id(), 20);
  // Three records were inserted ahead of it, so ID 20 moved from position 20 to 23 while its
  // bookmark stayed valid.
  EXPECT_EQ(R.D->RecNo(), 23);
  R.D->Insert();
  EXPECT_TRUE(R.D->GetBookmark().empty());  // a new record has none
  R.D->Cancel();
  EXPECT_EQ(R.Id(), 20);

  R.D->Delete();
  try {
    R.D->GotoBookmark(B);
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "レコードが見つかりません");
  }
  // Comparing needs no live record: B's is deleted by now. An empty bookmark differs from a filled
  // one and equals another empty one.
  EXPECT_EQ(R.D->CompareBookmarks({}, B), 1);
  EXPECT_EQ(R.D->CompareBookmarks({}, {}), 0);
}

TEST(DataSetCalcFieldsTest, EveryBufferAndFollowsEdits) {
  auto D = MakeIdSet(12);
  auto* Twice = new TIntegerField(D.get());
  Twice->SetFieldName("TWICE");
  Twice->SetFieldKind(TFieldKind::fkCalculated);
  Twice->SetDataSet(D.get());
  auto* Id = new TIntegerField(D.get());
  Id->SetFieldName("ID");
  Id->SetDataSet(D.get());
  int Calls = 0;
  // The handler may set TWICE although the dataset is only browsing; the same assignment outside
  // it raises, as the end of the test shows.
  D->OnCalcFields = [&](TDataSet& S) {
    ++Calls;
    S.FieldByName("TWICE")->SetAsInteger(S.FieldByName("ID")->AsInteger() * 2);
  };
  TDataSource Source(nullptr);
  Source.SetDataSet(D.get());
  TCountingLink Link;
  Link.SetBufferCount(5);
  Link.SetDataSource(&Source);
  D->Open();
  // Opening fills the ring of 5 out of 12 records and calculates each fetched record once.
  EXPECT_EQ(Calls, 5);  // one per fetched record
  while (!D->Eof()) {
    EXPECT_EQ(Twice->AsInteger(), 2 * Id->AsInteger());
    D->Next();
  }
  D->First();
  D->Edit();
  Id->SetAsInteger(50);
  EXPECT_EQ(Twice->AsInteger(), 100);
  // With the switch off, a changed ID no longer recalculates: 60 leaves TWICE at 100 until Post
  // brings it to 120.
  D->AutoCalcFields = false;
  Id->SetAsInteger(60);
  EXPECT_EQ(Twice->AsInteger(), 100);
  D->Post();
  EXPECT_EQ(Twice->AsInteger(), 120);
  EXPECT_THROW(Twice->SetAsInteger(1), EDatabaseError);  // browse state
  D->Close();
}

TEST(DataSetLinkTest, SourcesAndLinksOutliveTheirDataSet) {
  TDataSource Source(nullptr);
  TCountingLink Link;
  Link.SetDataSource(&Source);
  {
    auto D = MakeIdSet(2);
    Source.SetDataSet(D.get());
    D->Open();
    EXPECT_TRUE(Link.Active());
  }
  // The dataset was destroyed at the end of the block, so the source must have dropped its pointer
  // and told the link.
  EXPECT_EQ(Source.DataSet(), nullptr);
  EXPECT_FALSE(Link.Active());
  EXPECT_EQ(Source.State(), TDataSetState::dsInactive);
}

TEST(DataSetLinkTest, DisableControlsHoldsEventsUntilTheLastEnable) {
  TRing R(3, 4);
  R.D->Edit();
  // Drops the events of opening and editing, so that only what follows is compared.
  R.Link.Events.clear();
  R.D->DisableControls();
  R.D->DisableControls();
  for (int I = 0; I < 100; ++I) R.D->FieldByName("ID")->SetAsInteger(I);
  R.D->EnableControls();
  // The two disables nest, so one enable is not enough. The last one replaces the hundred field
  // changes with a single deDataSetChange.
  EXPECT_TRUE(R.Link.Events.empty());
  R.D->EnableControls();
  EXPECT_EQ(R.Link.Events, (std::vector<TDataEvent>{TDataEvent::deDataSetChange}));
  R.Link.Events.clear();
  R.D->FieldByName("ID")->SetAsInteger(5);
  EXPECT_EQ(R.Link.Count(TDataEvent::deFieldChange), 1);
  R.D->Post();
}

TEST(DataSetLinkTest, MasterLinkFollowsTheMasterAndRefusesCircles) {
  TRing Master(3, 1);
  auto Detail = MakeIdSet(2);
  TMasterDataLink Link(Detail.get());
  int Changes = 0, Disables = 0;
  Link.OnMasterChange = [&] { ++Changes; };
  Link.OnMasterDisable = [&] { ++Disables; };
  Link.SetFieldNames("id");
  Detail->Open();
  // Attaching to an open master resolves the field names, here ignoring case, and counts as the
  // first master change.
  Link.SetDataSource(&Master.Source);
  ASSERT_EQ(Link.Fields().size(), 1u);
  EXPECT_EQ(Link.Fields()[0], Master.D->FieldByName("ID"));
  EXPECT_EQ(Changes, 1);
  Master.D->Next();
  EXPECT_EQ(Changes, 2);
  Master.D->Edit();  // a record change as a whole
  EXPECT_EQ(Changes, 3);
  Master.D->FieldByName("NAME")->SetAsString("x");  // not a link field
  EXPECT_EQ(Changes, 3);
  Master.D->FieldByName("ID")->SetAsInteger(77);
  EXPECT_EQ(Changes, 4);
  Master.D->Cancel();
  Master.D->Close();
  // Closing the master reports a disable once and empties the resolved fields.
  EXPECT_EQ(Disables, 1);
  EXPECT_TRUE(Link.Fields().empty());

  // A source over the detail, used as the detail's own master, closes a circle.
  class TLinkedSet : public TFakeDataSet {
   public:
    using TFakeDataSet::TFakeDataSet;
    TDataSource* Master = nullptr;
    // The circle check has to follow this override, as nothing else ties the two datasets below
    // together.
    TDataSource* GetDataSource() const override { return Master; }
  };
  TLinkedSet A(nullptr, {{"ID", TFieldType::ftInteger}});
  TDataSource OverA(nullptr);
  OverA.SetDataSet(&A);
  TMasterDataLink Self(&A);
  try {
    // The shortest circle: the source shows A, which is also the detail of the link.
    Self.SetDataSource(&OverA);
    ADD_FAILURE();
  } catch (const EDatabaseError& E) {
    EXPECT_STREQ(E.what(), "Circular data links are not allowed");
  }
  TLinkedSet B(nullptr, {{"ID", TFieldType::ftInteger}});
  TDataSource OverB(nullptr);
  A.Master = &OverB;  // A follows B
  B.Master = &OverA;  // B would follow A
  // A longer circle: OverB would show B, B follows OverA, OverA shows A, and A follows OverB
  // again. It is refused from the dataset side, with no link object involved.
  EXPECT_THROW(OverB.SetDataSet(&B), EDatabaseError);
}

}  // namespace
}  // namespace peldan
