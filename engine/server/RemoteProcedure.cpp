// A remote session's call of a server procedure: the inputs as a parameter block, progress
// answered on the way, the outputs read back into the caller's result.
#include <cstring>
#include <exception>
#include <memory>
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
void ReadOutputBlock(TFrameBuffer& R, TServerProcedureResult& Result, const std::string& Server) {
  auto Damaged = [&] { R.Engine().RaiseError(PELDAN_UNCOMPRESS, TErrorArgs{.Server = Server}); };
  const uint16_t Count = R.ReadU16();
  if (Count == 0) return;
  if (uint64_t(Count) * (4 + FrameDefinitionSize) > R.BytesLeft()) Damaged();
  TServerProcedureResult Out;
  Out.Definitions.resize(Count);
  uint64_t Size = 0;
  for (TFieldDefinition& D : Out.Definitions) {
    R.ReadDefinition(&D);
    Size += uint64_t(D.PhysicalSize) + 1;
  }
  // Every value is a parameter of its own, so a record larger than what is left cannot be real.
  if (Size > R.BytesLeft()) Damaged();
  for (const TFieldDefinition& D : Out.Definitions)
    if (uint64_t(D.Offset) + D.PhysicalSize + 1 > Size ||
        (D.DataType == dtBlob && D.PhysicalSize < 8))
      Damaged();
  Out.Record.assign(Size, 0);
  for (const TFieldDefinition& D : Out.Definitions) {
    uint8_t* Slot = Out.Record.data() + D.Offset;
    const uint32_t Length = uint32_t(D.PhysicalSize) + 1;
    if (R.ReadParam(Slot, Length) != Length) Damaged();
    if (D.DataType != dtBlob) continue;
    uint32_t BlobLength = 0;
    std::memcpy(&BlobLength, Slot + 1, 4);
    std::vector<uint8_t> Bytes = R.ReadBytes();
    if (Bytes.size() != BlobLength) Damaged();
    // The server's handle means nothing here: the slot names a copy of this side's.
    uint32_t Handle = 0;
    if (Slot[0] != 0) {
      Out.Blobs.push_back(std::make_unique<TBlobCopy>(std::move(Bytes)));
      Handle = Out.Blobs.back()->Handle();
    }
    std::memcpy(Slot + 5, &Handle, 4);
  }
  Out.Count = Count;
  Result = std::move(Out);
}

}  // namespace

void TRemoteSession::CallServerProcedure(const std::string& Name, uint16_t Count,
                                         const TFieldDefinition* Definitions, const uint8_t* Record,
                                         uint32_t RecordSize, TServerProcedureResult& Result) {
  Result = {};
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
  ReadOutputBlock(FResponse, Result, ServerName());
}

}  // namespace peldan
