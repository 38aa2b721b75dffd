/*
 * Turns folder operations into requests on the shared session and reads the answers. A method
 * holds a TRequestScope, appends its arguments after the request code, calls Run, and takes its
 * results from the session's response frame while the scope still lives. Begin writes the code and
 * the folder's handle for all requests but the memory table clean-up. Values travel without names,
 * so the order of appends and reads has to stay as the server expects it.
 */
#include "engine/server/RemoteFolder.h"

#include "engine/server/RequestCodes.h"

namespace peldan {

void ReadTextList(TFrameBuffer& Frame, std::vector<std::string>& List) {
  List.clear();
  // Each text is at least its length field: no count makes the list outgrow the frame.
  const uint32_t Count = Frame.ReadU32();
  // The product is taken in 64 bits so that it cannot wrap: a count of 0x40000000 times 4 would be
  // 0 in 32 bits and pass. With 10 bytes left, a count of 3 needs at least 12 and raises before
  // reserve allocates anything.
  if (uint64_t{Count} * 4 > Frame.BytesLeft()) Frame.Engine().RaiseError(PELDAN_UNCOMPRESS);
  List.reserve(Count);
  for (uint32_t I = 0; I < Count; ++I) List.push_back(Frame.ReadText());
}

// Writes the layout ReadTextList reads. An empty list is still sent, as a count of 0.
void AppendTextList(TFrameBuffer& Frame, const std::vector<std::string>& List) {
  Frame.AppendU32(static_cast<uint32_t>(List.size()));
  for (const std::string& Text : List) Frame.AppendText(Text);
}

void TRemoteFolder::Begin(TDataDirectory& Folder, uint16_t Code) {
  FSession.CheckConnection(true);
  FSession.BeginRequest(Code);
  FSession.Request().AppendHandle(Folder.RemoteHandle);
}

void TRemoteFolder::Run(TDataDirectory& Folder) {
  FSession.FinishRequest();
  FSession.ExecuteWithCallbacks([&](uint16_t Kind) {
    TFrameBuffer& R = FSession.Response();
    if (Kind == CallbackSteppedProgress) {
      // Both values are read into locals first, because C++ does not fix the order in which call
      // arguments are evaluated and the text comes before the percentage in the frame.
      const std::string Text = R.ReadText();
      const uint16_t Percent = R.ReadU16();
      Folder.DoProgress(Text, Percent);
    } else if (Kind == CallbackLog) {
      Folder.DoLog(R.ReadText());
    } else {
      // A kind this request never asks for waits for an answer the folder cannot give.
      FSession.Disconnect();
      FSession.Engine().RaiseError(PELDAN_REMOTECALLBACKERR,
                                   TErrorArgs{.Server = FSession.ServerName()});
    }
    return true;
  });
  // Checked before Run returns, so that callers do not parse an error reply as their results.
  FSession.CheckResponseError();
}

void TRemoteFolder::GetTableNames(TDataDirectory& Folder, std::vector<std::string>& List) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_GETTABLENAMES);
  Run(Folder);
  ReadTextList(FSession.Response(), List);
}

bool TRemoteFolder::TableExists(TDataDirectory& Folder, const std::string& Name) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_TABLEEXISTS);
  FSession.Request().AppendText(Name);
  Run(Folder);
  return FSession.Response().ReadBool();
}

// A null Tables and an empty list produce the same request, a count of 0.
void TRemoteFolder::StartTransaction(TDataDirectory& Folder,
                                     const std::vector<std::string>* Tables) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_STARTTRANS);
  // Older servers know only whole-database transactions.
  if (FSession.ServerVersion() >= VersionStartTransTables)
    AppendTextList(FSession.Request(), Tables ? *Tables : std::vector<std::string>{});
  Run(Folder);
}

void TRemoteFolder::Commit(TDataDirectory& Folder, bool Flush, bool EndTransaction) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_COMMITTRANS);
  // The end flag goes before the flush flag, the reverse of the parameter order.
  FSession.Request().AppendBool(EndTransaction);
  FSession.Request().AppendBool(Flush);
  Run(Folder);
}

void TRemoteFolder::Rollback(TDataDirectory& Folder) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_ROLLBACKTRANS);
  Run(Folder);
}

bool TRemoteFolder::Backup(TDataDirectory& Folder, const std::string& FileName,
                           const std::string& Description, int Compression,
                           const std::vector<std::string>& Tables, bool WantProgress,
                           bool WantLog) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_BACKUP);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendText(FileName);
  Q.AppendText(Description);
  // The level travels as one byte and is clamped to 0 through 9 first: -1 is sent as 0 and 12 as
  // 9, where a bare cast would turn -1 into 255.
  Q.AppendU8(static_cast<uint8_t>(Compression < 0 ? 0 : Compression > 9 ? 9 : Compression));
  AppendTextList(Q, Tables);
  Q.AppendBool(WantProgress);
  Q.AppendBool(WantLog);
  Run(Folder);
  return FSession.Response().ReadBool();
}

bool TRemoteFolder::GetBackupInfo(TDataDirectory& Folder, const std::string& FileName,
                                  std::string& Description, double& BackupDate,
                                  std::vector<std::string>& Tables) {
  // Emptied before the request, so a failed call does not leave the names of an earlier backup in
  // the list.
  Tables.clear();
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_BACKUPINFO);
  FSession.Request().AppendText(FileName);
  Run(Folder);
  TFrameBuffer& R = FSession.Response();
  const bool Result = R.ReadBool();
  Description = R.ReadText();
  BackupDate = R.ReadDouble();
  ReadTextList(R, Tables);
  return Result;
}

// The request is laid out like that of Backup, without the description and the compression byte.
bool TRemoteFolder::Restore(TDataDirectory& Folder, const std::string& FileName,
                            const std::vector<std::string>& Tables, bool WantProgress,
                            bool WantLog) {
  TRequestScope Scope(FSession);
  Begin(Folder, REQUEST_RESTORE);
  TFrameBuffer& Q = FSession.Request();
  Q.AppendText(FileName);
  AppendTextList(Q, Tables);
  Q.AppendBool(WantProgress);
  Q.AppendBool(WantLog);
  Run(Folder);
  return FSession.Response().ReadBool();
}

void TRemoteFolder::DeleteAllMemoryTables(TDataDirectory& Folder) {
  TRequestScope Scope(FSession);
  // Begin is bypassed because this request carries no folder handle; Folder serves only to receive
  // callbacks in Run.
  FSession.CheckConnection(true);
  // The server knows this process by its identity text and deletes only its tables.
  FSession.BeginRequest(REQUEST_DELALLMEMTABLES);
  FSession.Request().AppendText(ClientIdentity());
  Run(Folder);
}

}  // namespace peldan
