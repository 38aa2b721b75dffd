#include "engine/components/PELDANDBDataSet.h"

#include <algorithm>

#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/PELDANSession.h"

namespace peldan {

namespace {

TPELDANEngine& Engine() {
  TPELDANEngine* E = EngineInstance();
  if (!E) throw std::logic_error("The component layer is not initialised");
  return *E;
}

}  // namespace

TPELDANDBDataSet::~TPELDANDBDataSet() {
  // The subclass closed the dataset; a cursor it left behind goes before its folder may.
  try {
    DestroyCursorHandle();
  } catch (...) {
  }
  FCursor = nullptr;
  // Any reason left still holds the database.
  for (int Flag = 0; Flag < 16; ++Flag) {
    try {
      SetDatabaseFlag(Flag, false);
    } catch (...) {
    }
  }
}

void TPELDANDBDataSet::OpenCursor(bool InfoQuery) {
  SetDatabaseFlag(dbfOpened, true);
  try {
    TPELDANDataSet::OpenCursor(InfoQuery);
  } catch (...) {
    // Without a cursor nothing closes it again: the reference goes back here.
    if (!IsCursorOpen()) SetDatabaseFlag(dbfOpened, false);
    throw;
  }
}

void TPELDANDBDataSet::CloseCursor() {
  try {
    TPELDANDataSet::CloseCursor();
  } catch (...) {
    SetDatabaseFlag(dbfOpened, false);
    throw;
  }
  SetDatabaseFlag(dbfOpened, false);
}

void TPELDANDBDataSet::CloseForDisconnect() {
  Close();
}

void TPELDANDBDataSet::DatabaseDisconnecting() {
  // The database drops every reference itself once its datasets are closed; giving ours back
  // now could free a temporary database in the middle of its own disconnect.
  FDisconnecting = true;
  try {
    CloseForDisconnect();
  } catch (...) {
    FDisconnecting = false;
    throw;
  }
  FDisconnecting = false;
  if (FDatabase) {
    FDatabase->UnRegisterClient(this);
    FDatabase = nullptr;
  }
  FDatabaseFlags = 0;
}

bool TPELDANDBDataSet::SetDatabaseFlag(int Flag, bool Value) {
  if (Flag < 0 || Flag >= 16) return false;
  const uint16_t Bit = uint16_t(1u << Flag);
  const bool Previous = (FDatabaseFlags & Bit) != 0;
  if (Value == Previous) return Previous;
  if (Value) {
    if (FDatabaseFlags == 0) {
      EnsureDatabaseLinked();
      TPELDANSession* S = Engine().GetSession(FSessionName);
      FDatabase = S->OpenDatabase(FDatabaseName);
      FDatabase->RegisterClient(this, [this](TCustomConnection&, bool Connecting) {
        if (!Connecting) DatabaseDisconnecting();
      });
    }
    FDatabaseFlags |= Bit;
  } else {
    FDatabaseFlags &= uint16_t(~Bit);
    if (FDatabaseFlags == 0 && FDatabase) {
      TPELDANDatabase* D = FDatabase;
      FDatabase = nullptr;
      D->UnRegisterClient(this);
      if (TPELDANSession* S = D->Session(); S && !FDisconnecting) S->CloseDatabase(D);
    }
  }
  return Previous;
}

void TPELDANDBDataSet::EnsureDatabaseLinked() {
  if (FDatabaseName.empty() || FSessionName.empty()) return;
  TPELDANSession* S = Engine().FindSession(FSessionName);
  if (!S || S->FindNamedDatabase(FDatabaseName)) return;
  TPELDANSession* Default = GetDefaultSession();
  if (!Default || Default == S) return;
  if (TPELDANDatabase* D = Default->FindNamedDatabase(FDatabaseName)) D->LinkSession(true);
}

void TPELDANDBDataSet::SetDatabaseName(std::string_view Value) {
  std::string S(Value);
  std::replace(S.begin(), S.end(), '\\', '/');
  if (S == FDatabaseName) return;
  CheckInactive();
  Unprepare();
  if (FDatabase) DatabaseError(SDatabaseOpen, this);
  FDatabaseName = S;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

void TPELDANDBDataSet::SetSessionName(std::string_view Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  Unprepare();
  FSessionName = Value;
  DataEvent(TDataEvent::dePropertyChange, 0);
}

bool TPELDANDBDataSet::ProviderInTransaction() const {
  TPELDANSession* S = Engine().GetSession(FSessionName);
  TPELDANDatabase* D = S->FindNamedDatabase(FDatabaseName);
  return D && D->InTransaction();
}

void TPELDANDBDataSet::ProviderStartTransaction() {
  const bool Held = SetDatabaseFlag(dbfProvider, true);
  try {
    FDatabase->StartTransaction();
  } catch (...) {
    SetDatabaseFlag(dbfProvider, Held);
    throw;
  }
}

void TPELDANDBDataSet::ProviderEndTransaction(bool Commit) {
  if (FDatabase) {
    try {
      FDatabase->EndTransaction(Commit, true);
    } catch (...) {
      SetDatabaseFlag(dbfProvider, false);
      throw;
    }
  }
  SetDatabaseFlag(dbfProvider, false);
}

}  // namespace peldan
