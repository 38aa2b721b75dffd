#pragma once
// The application's own SQL and filter functions: each gives a name, a result type and the
// types of its parameters. The engine takes them in when it starts, so they change only while
// it is inactive.
//
// Functions of one name share one result type: it is read and written on the first function of
// the collection with that name (letter case ignored).

#include <memory>
#include <string>
#include <string_view>

#include "engine/components/Collection.h"
#include "engine/components/DataSetTypes.h"
#include "engine/storage/EngineHooks.h"

namespace peldan {

class TPELDANFunction;

inline constexpr int MaxFunctionParams = 64;
inline constexpr std::string_view STooManyFunctionParams = "Too many parameters for function '%s'";
inline constexpr std::string_view STooManyCustomFunctions = "Too many custom functions";

class TPELDANFunctionParam : public TCollectionItem {
 public:
  std::string_view ClassName() const override { return "TPELDANFunctionParam"; }
  TFieldType DataType() const { return FDataType; }
  // Only while the engine is inactive, unless unchanged.
  void SetDataType(TFieldType Value);
  void Assign(const TCollectionItem& Source) override;

 private:
  TFieldType FDataType = TFieldType::ftUnknown;
};

class TPELDANFunctionParams : public TCollection {
 public:
  explicit TPELDANFunctionParams(TPELDANFunction* Function);
  TPELDANFunction* Function() const { return FFunction; }
  TPELDANFunctionParam* Items(int Index) const {
    return static_cast<TPELDANFunctionParam*>(Item(Index));
  }
  TPELDANFunctionParam* AddParam() { return static_cast<TPELDANFunctionParam*>(Add()); }
  void Assign(const TCollection& Source) override;

 private:
  TPELDANFunction* FFunction;
};

class TPELDANFunction : public TCollectionItem {
 public:
  TPELDANFunction();
  std::string_view ClassName() const override { return "TPELDANFunction"; }
  std::string DisplayName() const override;

  // The function's own name; a change is compared with and stored on the shared function.
  const std::string& Name() const { return FName; }
  void SetName(std::string_view Value);
  TFieldType ResultType() const { return Shared().FResultType; }
  void SetResultType(TFieldType Value);
  TPELDANFunctionParams& Params() const { return *FParams; }
  void SetParams(const TPELDANFunctionParams& Value);
  void Assign(const TCollectionItem& Source) override;

  // The first function of the collection with this name, or this one.
  TPELDANFunction& Shared() const;

 private:
  std::string FName;
  TFieldType FResultType = TFieldType::ftUnknown;
  std::unique_ptr<TPELDANFunctionParams> FParams;
};

class TPELDANFunctions : public TCollection {
 public:
  explicit TPELDANFunctions(TComponent* Owner);
  // The shared function of the item at Index.
  TPELDANFunction* Items(int Index) const;
  TPELDANFunction* AddFunction() { return static_cast<TPELDANFunction*>(Add()); }
  TPELDANFunction* FindFunction(std::string_view Name) const;
  // Raises "Function '%s' not found".
  TPELDANFunction* FunctionByName(std::string_view Name) const;
  void Assign(const TCollection& Source) override;

  // The engine's definition records of the functions; the count. On an error nothing is left
  // in Definitions.
  int BuildDefinitions(TFunctionDefinitions& Definitions) const;
};

// Raises "Cannot perform this operation when the engine is active" while the engine runs.
void CheckEngineInactive();

}  // namespace peldan
