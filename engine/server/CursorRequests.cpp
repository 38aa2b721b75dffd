// The data port's cursor lifetime requests: create, open, close and free a cursor, and its
// full-text parameters.
#include "engine/cursor/DataCursor.h"
#include "engine/server/DataRequests.h"
#include "engine/server/ServerSession.h"
#include "engine/server/ServerThread.h"
#include "engine/storage/DataDirectory.h"

namespace peldan {

namespace {

constexpr uint8_t RightRead = 0;

void HandleCreateCursor(TDataRequest& R) {
  TDataDirectory& D = R.ReadHandle<TDataDirectory>();
  TDataCursor* C = TDataCursor::Create(&D);
  try {
    R.Own(*C);
    R.BeginReply();
    R.Out().AppendHandle(C->Handle());
    R.Finish();
  } catch (...) {
    TDataCursor::Destroy(C);
    throw;
  }
}

void HandleOpenCursor(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  R.CheckRight(C, RightRead);
  const std::string Name = R.ReadText();
  const bool Exclusive = R.ReadBool();
  const bool ReadOnly = R.ReadBool();
  C.SetTableName(Name);
  C.Exclusive = Exclusive;
  C.ReadOnly = ReadOnly;
  C.Open();
  try {
    R.BeginReply();
    // The client's table object reads the headers exactly when it is new, which is when the
    // server's is too.
    const bool Headers =
        (C.QueryResult != C.QueryResultShared) || (C.Table && C.Table->UseCount == 1);
    if (Headers) AppendTableHeaders(R, C);
    AppendCursorState(R.Out(), C);
    R.Out().AppendU8(C.ActiveIndex);
    R.Finish();
  } catch (...) {
    // The client takes the cursor as closed after an error reply.
    C.Close(true);
    throw;
  }
}

void HandleCloseCursor(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  C.Close(true);
  R.BeginReply();
  R.Finish();
}

void HandleFreeCursor(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  // A statement's result lives and dies with the statement, which still points at it.
  if (R.ServerSession().StatementCursors.count(C.Handle())) R.Invalid();
  TDataCursor::Destroy(&C);
  R.BeginReply();
  R.Finish();
}

std::string CharSetText(const TTextIndexCharSet& Set) {
  std::string Text;
  for (unsigned Char = 1; Char < 256; ++Char)
    if (Set.test(Char)) Text.push_back(static_cast<char>(Char));
  return Text;
}

void HandleTextIndexParams(TDataRequest& R) {
  TDataCursor& C = R.ReadHandle<TDataCursor>();
  C.LoadTextIndexParams();
  const TLocaleStringList& Words = C.GetTextIndexStopWords();
  R.BeginReply();
  R.Out().AppendU32(static_cast<uint32_t>(Words.Count()));
  for (int I = 0; I < Words.Count(); ++I) R.Out().AppendText(Words[I]);
  R.Out().AppendText(CharSetText(C.GetTextIndexSpaceChars()));
  R.Out().AppendText(CharSetText(C.GetTextIndexIncludeChars()));
  R.Finish();
}

}  // namespace

void AddCursorHandlers(TDataHandlerTable& Table) {
  Table[REQUEST_CREATECURSOR] = HandleCreateCursor;
  Table[REQUEST_OPENCURSOR] = HandleOpenCursor;
  Table[REQUEST_CLOSECURSOR] = HandleCloseCursor;
  Table[REQUEST_FREECURSOR] = HandleFreeCursor;
  Table[REQUEST_TEXTINDEXPARAMS] = HandleTextIndexParams;
}

}  // namespace peldan
