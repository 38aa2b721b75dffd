// A remote session's call of a server procedure: the inputs as a parameter block, progress
// answered on the way, the outputs read back into the caller's result.
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "engine/server/RemoteQueryStatement.h"
#include "engine/server/RemoteSession.h"
#include "engine/server/RequestCodes.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/DataTypes.h"

namespace peldan {

namespace {

// The output block of a reply. Sizes come from the server's definitions and are checked against
// the frame before anything is laid out; a block that does not add up is a damaged reply.
void ReadOutputBlock(TFrameBuffer& R, TServerProcedureOutput& Out, const std::string& Server) {
  auto Damaged = [&] { R.Engine().RaiseError(PELDAN_UNCOMPRESS, TErrorArgs{.Server = Server}); };
  const uint16_t Count = R.ReadU16();
  if (Count == 0) return;
  if (uint64_t(Count) * (4 + FrameDefinitionSize) > R.BytesLeft()) Damaged();
  std::vector<TFieldDefinition> Definitions(Count);
  uint64_t Size = 0;
  for (TFieldDefinition& D : Definitions) {
    R.ReadDefinition(&D);
    Size += uint64_t(D.PhysicalSize) + 1;
  }
  // Every value is a parameter of its own, so a record larger than what is left cannot be real.
  if (Size > R.BytesLeft()) Damaged();
  for (const TFieldDefinition& D : Definitions)
    if (uint64_t(D.Offset) + D.PhysicalSize + 1 > Size ||
        (D.DataType == dtBlob && D.PhysicalSize < 8))
      Damaged();
  std::vector<uint8_t> Record(Size, 0);
  std::vector<std::vector<uint8_t>> Blobs;
  for (const TFieldDefinition& D : Definitions) {
    uint8_t* Slot = Record.data() + D.Offset;
    const uint32_t Length = uint32_t(D.PhysicalSize) + 1;
    if (R.ReadParam(Slot, Length) != Length) Damaged();
    if (D.DataType != dtBlob) continue;
    uint32_t BlobLength = 0;
    std::memcpy(&BlobLength, Slot + 1, 4);
    std::vector<uint8_t> Bytes = R.ReadBytes();
    if (Bytes.size() != BlobLength) Damaged();
    // The server's handle means nothing here.
    std::memset(Slot + 5, 0, 4);
    if (Slot[0] != 0) Blobs.push_back(std::move(Bytes));
  }
  Out.Count = Count;
  Out.Definitions.resize(Definitions.size() * sizeof(TFieldDefinition));
  std::memcpy(Out.Definitions.data(), Definitions.data(), Out.Definitions.size());
  Out.Record = std::move(Record);
  Out.Blobs = std::move(Blobs);
}

}  // namespace

void TRemoteSession::CallServerProcedure(const std::string& Name, uint16_t Count,
                                         const TFieldDefinition* Definitions, const uint8_t* Record,
                                         uint32_t RecordSize, TServerProcedureOutput& Output) {
  Output = {};
  TRequestScope Scope(*this);
  CheckConnection(true);
  BeginRequest(REQUEST_PROCEDURE);
  FRequest.AppendText(Name);
  AppendFieldValues(FRequest, Count, Definitions, Record, RecordSize, {});
  FinishRequest();
  FProgressFailure = nullptr;
  ExecuteWithCallbacks([this](uint16_t) -> bool {
    // Progress and passwords are answered on the way; any other kind would leave the server
    // waiting for an answer that never comes.
    Disconnect();
    Engine().RaiseError(PELDAN_REMOTECALLBACKERR, TErrorArgs{.Server = ServerName()});
  });
  if (std::exception_ptr Failure = std::exchange(FProgressFailure, nullptr))
    std::rethrow_exception(Failure);
  CheckResponseError();
  ReadOutputBlock(FResponse, Output, ServerName());
}

}  // namespace peldan
