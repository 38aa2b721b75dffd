/*
 * Lets an application describe custom functions and turns them into the fixed records the engine
 * loads. A collection holds the functions, and a function owns a collection of its parameter
 * types. The setters and Assign methods go through CheckEngineInactive, so a change raises while
 * the engine runs. Lookups pass through Shared, which sends items of one name to the first of
 * them; BuildDefinitions walks those shared items, checks limits and types, and fills one record
 * per item.
 */
#include "engine/components/PELDANFunctions.h"

#include <cstring>

#include "engine/components/Messages.h"
#include "engine/components/PELDANEngine.h"
#include "engine/components/TableDefinitions.h"
#include "engine/components/TextCase.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

// Does nothing when there is no engine instance, so functions can be described before one exists.
void CheckEngineInactive() {
  if (TPELDANEngine* E = EngineInstance()) E->CheckInactive();
}

// ---- TPELDANFunctionParam

void TPELDANFunctionParam::SetDataType(TFieldType Value) {
  if (Value == FDataType) return;
  CheckEngineInactive();
  FDataType = Value;
}

void TPELDANFunctionParam::Assign(const TCollectionItem& Source) {
  CheckEngineInactive();
  const auto* S = dynamic_cast<const TPELDANFunctionParam*>(&Source);
  if (!S) throw EDatabaseError(std::string(SInvalidCast));
  FDataType = S->FDataType;
}

// The collection gets no owner component. FFunction is a plain back-pointer: TPELDANFunction
// passes itself here and owns the result, so it outlives the pointer.
TPELDANFunctionParams::TPELDANFunctionParams(TPELDANFunction* Function)
    : TCollection(nullptr, [] { return std::make_unique<TPELDANFunctionParam>(); }),
      FFunction(Function) {}

void TPELDANFunctionParams::Assign(const TCollection& Source) {
  CheckEngineInactive();
  TCollection::Assign(Source);
}

// ---- TPELDANFunction

TPELDANFunction::TPELDANFunction() : FParams(std::make_unique<TPELDANFunctionParams>(this)) {}

std::string TPELDANFunction::DisplayName() const {
  return FName.empty() ? TCollectionItem::DisplayName() : FName;
}

// Searches by name on demand, so a rename takes effect at once. An unnamed function or one outside
// a collection stands for itself; otherwise unnamed items would match one another.
TPELDANFunction& TPELDANFunction::Shared() const {
  auto* Self = const_cast<TPELDANFunction*>(this);
  auto* Owner = static_cast<TPELDANFunctions*>(Collection());
  if (FName.empty() || !Owner) return *Self;
  TPELDANFunction* First = Owner->FindFunction(FName);
  return First ? *First : *Self;
}

void TPELDANFunction::SetName(std::string_view Value) {
  if (Value == FName) return;
  CheckEngineInactive();
  // Renaming changes this function's own name: a rename on the shared one would move a
  // different function.
  FName = Value;
  Changed(false);
}

void TPELDANFunction::SetResultType(TFieldType Value) {
  TPELDANFunction& S = Shared();
  // Compared with the shared type, so setting the type already in force passes even while the
  // engine runs.
  if (Value == S.FResultType) return;
  CheckEngineInactive();
  S.FResultType = Value;
}

void TPELDANFunction::SetParams(const TPELDANFunctionParams& Value) {
  CheckEngineInactive();
  FParams->Assign(Value);
}

void TPELDANFunction::Assign(const TCollectionItem& Source) {
  CheckEngineInactive();
  const auto* S = dynamic_cast<const TPELDANFunction*>(&Source);
  if (!S) throw EDatabaseError(std::string(SInvalidCast));
  // The source's type is read through its shared function but stored in this item's own field;
  // ResultType() here still answers from an earlier function of the same name, if there is one.
  FResultType = S->ResultType();
  FName = S->FName;
  FParams->Assign(*S->FParams);
  Changed(false);
}

// ---- TPELDANFunctions

TPELDANFunctions::TPELDANFunctions(TComponent* Owner)
    : TCollection(Owner, [] { return std::make_unique<TPELDANFunction>(); }) {}

TPELDANFunction* TPELDANFunctions::Items(int Index) const {
  return &static_cast<TPELDANFunction*>(Item(Index))->Shared();
}

TPELDANFunction* TPELDANFunctions::FindFunction(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I) {
    auto* F = static_cast<TPELDANFunction*>(Item(I));
    if (SameTextAscii(F->Name(), Name)) return F;
  }
  return nullptr;
}

TPELDANFunction* TPELDANFunctions::FunctionByName(std::string_view Name) const {
  TPELDANFunction* F = FindFunction(Name);
  if (!F) DatabaseErrorFmt(SFunctionNotFound, {Name}, Owner());
  return F;
}

void TPELDANFunctions::Assign(const TCollection& Source) {
  CheckEngineInactive();
  TCollection::Assign(Source);
}

int TPELDANFunctions::BuildDefinitions(TFunctionDefinitions& Definitions) const {
  // Emptied before the count check, so that error leaves no old records behind either.
  Definitions.clear();
  const int N = Count();
  if (N > MaxCustomFunctions) DatabaseError(STooManyCustomFunctions, Owner());
  try {
    for (int I = 0; I < N; ++I) {
      // Items gives the shared function, so a second item of the same name yields a second record
      // with the first one's result type and parameters.
      const TPELDANFunction& F = *Items(I);
      auto D = std::make_unique<TFunctionDefinition>();
      D->SetName(F.Name().substr(0, sizeof D->Name));
      const TEngineFieldType R = EngineTypeOf(F.ResultType());
      if (R.Type == 0) DatabaseErrorFmt(SNoFunctionResultType, {F.Name()}, Owner());
      D->ResultType = R.Type;
      D->ResultSubType = R.SubType;
      const int Count = F.Params().Count();
      // Has to come before the count is narrowed to a byte: 256 parameters would be stored as 0.
      if (Count > MaxFunctionParams) DatabaseErrorFmt(STooManyFunctionParams, {F.Name()}, Owner());
      D->ParamCount = static_cast<uint8_t>(Count);
      std::memset(D->Params, 0, sizeof D->Params);
      for (int J = 0; J < Count; ++J) {
        const TEngineFieldType P = EngineTypeOf(F.Params().Items(J)->DataType());
        if (P.Type == 0) DatabaseErrorFmt(SFunctionParamTypeMissing, {F.Name()}, Owner());
        D->Params[J][0] = P.Type;
        D->Params[J][1] = P.SubType;
      }
      Definitions.push_back(std::move(D));
    }
  } catch (...) {
    Definitions.clear();
    throw;
  }
  return N;
}

}  // namespace peldan
