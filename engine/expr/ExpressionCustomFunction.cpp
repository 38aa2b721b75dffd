// Custom functions: the arguments become the fields of a parameter record that the engine's
// hook receives.
#include <cstring>
#include <memory>

#include "engine/expr/EvaluationContext.h"
#include "engine/expr/ExpressionOwner.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/EngineHooks.h"
#include "engine/support/BlobCopy.h"
#include "engine/support/CodePage.h"

namespace peldan {

// The definitions are laid straight over the front of a byte buffer, so they must tolerate any
// address, and their fixed size decides where the record starts: three parameters put it at byte
// 2304.
static_assert(alignof(TFieldDefinition) == 1 && sizeof(TFieldDefinition) == 768);
// A BLOB argument's slot holds its length and the handle of its copy.
static_assert(ExpressionBlobSize == 8);

namespace {

// A column's name is built from its source, its own name and the argument's position, so column
// Price of source T as second argument gives "T_Price_2", and anything else there gives "Param_2".
// The position keeps the same column passed twice apart.
std::string ParameterName(const TExpToken& Arg, std::size_t Number) {
  if (Arg.Category != ecColumn) return "Param_" + std::to_string(Number);
  const std::string Qualifier = Arg.ColumnSource ? Arg.ColumnSource->SourceName() : Arg.TableName;
  return Qualifier + "_" + Arg.Name + "_" + std::to_string(Number);
}

std::string UpperAscii(std::string_view Text) {
  std::string S(Text);
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return S;
}

}  // namespace

void EvaluateCustomFunction(TExpToken& Node, const TEvaluationContext& C) {
  // Looked up on every call: definitions can be reloaded, and a kept pointer would dangle.
  const TFunctionDefinition* F = GetEngine().FindCustomFunction(Node.Text);
  // Stored before the check, so a failed lookup leaves null on the node instead of the pointer
  // from an earlier call.
  Node.CustomFunction = F;
  if (!F) {
    const std::string Message =
        "Internal error: Function \"" + Node.Text + "\" is no longer defined";
    GetEngine().RaiseError(PELDAN_SQLPARSE, {.Message = Message});
  }
  const std::size_t Count = std::min<std::size_t>(F->ParamCount, Node.ArgumentCount());
  uint64_t RecordSize = 0;
  // Sizes are known only after evaluation, and the buffer must have its final size before pointers
  // into it are taken, hence a first pass of its own. Each slot is one flag byte plus the value:
  // sizes 4 and 21 need 5 + 22 = 27 bytes.
  for (std::size_t I = 0; I < Count; ++I) {
    TExpToken* A = Node.GetArgument(I);
    if (!A) continue;
    C.Evaluate(*A);
    RecordSize += uint64_t(std::max(A->GetSize(), 0)) + 1;
  }
  const std::size_t DefinitionBytes = Count * sizeof(TFieldDefinition);
  std::vector<uint8_t>& Buffer = Node.CallBuffer;
  // The buffer stays with the node and only grows, so later rows reuse it. Clearing the part in
  // use wipes the previous call's values and leaves every slot's flag at 0, which marks NULL.
  if (Buffer.size() < DefinitionBytes + RecordSize) Buffer.resize(DefinitionBytes + RecordSize);
  std::memset(Buffer.data(), 0, DefinitionBytes + RecordSize);
  auto* Definitions = reinterpret_cast<TFieldDefinition*>(Buffer.data());
  uint8_t* Record = Buffer.data() + DefinitionBytes;

  // BLOB arguments travel as copies named by handle; they live until the call returns.
  std::vector<std::unique_ptr<TBlobCopy>> BlobCopies;
  uint64_t Offset = 0;
  for (std::size_t I = 0; I < Count; ++I) {
    const TExpToken* A = Node.GetArgument(I);
    if (!A) continue;
    const int32_t Size = std::max(A->GetSize(), 0);
    TFieldDefinition& D = Definitions[I];
    D.FieldNo = static_cast<uint16_t>(I + 1);
    D.Name.Set(ParameterName(*A, I + 1).substr(0, 60));
    D.DataType = A->GetDataType();
    D.SubType = A->GetSubType();
    D.PhysicalSize = static_cast<uint16_t>(Size);
    D.PhysicalScale = A->Scale;
    D.Offset = static_cast<uint16_t>(Offset);
    uint8_t* Slot = Record + Offset;
    if (!A->IsNull && A->GetDataType() == dtBlob) {
      const TBlobValue V = A->GetBlobValue();
      auto Copy = std::make_unique<TBlobCopy>(std::vector<uint8_t>(V.Data, V.Data + V.Length));
      const uint32_t Length = V.Length;
      const uint32_t Handle = Copy->Handle();
      std::memcpy(Slot + 1, &Length, 4);
      std::memcpy(Slot + 1 + 4, &Handle, 4);
      Slot[0] = 1;
      BlobCopies.push_back(std::move(Copy));
    } else if (!A->IsNull) {
      A->GetValue(Slot + 1);
      Slot[0] = 1;
      // Strings other than fixed-length ones lose their trailing blanks, and one with nothing left
      // is passed as NULL: "ab  " arrives as "ab", while three blanks turn the flag back to 0.
      if (A->GetDataType() == dtString && A->SubType != stFixedChar && Size > 0) {
        char* Text = reinterpret_cast<char*>(Slot + 1);
        std::size_t Length = strnlen(Text, std::size_t(Size));
        while (Length > 0 && Text[Length - 1] == ' ') Text[--Length] = 0;
        if (Length == 0) Slot[0] = 0;
      }
    }
    // The step matches the first pass, including its skipping of absent arguments, so the last
    // slot ends exactly at RecordSize.
    Offset += uint64_t(Size) + 1;
  }

  const std::string Name = UpperAscii(Node.Text).substr(0, 255);
  TCustomFunctionCall Call;
  Call.Name = Name;
  Call.ParamCount = static_cast<uint16_t>(Count);
  Call.Params = Count ? Definitions : nullptr;
  Call.ParamCapacity = MaxCustomFunctions;
  Call.ParamRecord = Record;
  Call.ParamRecordSize = static_cast<uint32_t>(RecordSize);
  Call.DataType = Node.DataType;
  Call.SubType = Node.SubType;
  std::optional<std::vector<uint8_t>> Result;
  try {
    GetEngine().DoCustomFunction(Call, Result);
  } catch (...) {
    // A failing custom function is NULL for this evaluation; the rest goes on.
    Result.reset();
  }
  if (!Result) {
    Node.IsNull = 1;
    if (Node.BufferSize()) std::memset(Node.Value(), 0, Node.BufferSize());
    return;
  }
  // The size is set first because the copy takes its length from it. A result that is present but
  // empty is a value of size 0, not NULL.
  Node.SetDataSize(static_cast<int32_t>(std::min<std::size_t>(Result->size(), INT32_MAX)));
  if (!Result->empty()) std::memcpy(Node.Value(), Result->data(), Node.DataSize());
  Node.IsNull = 0;
}

}  // namespace peldan
