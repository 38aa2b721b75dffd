/*
 * Owns an ordered list of items and reports changes through Update, which calls OnChange. Items
 * reach their collection through a back pointer set on insertion, and report their own changes by
 * way of Changed. Notices are held back while the update count is above zero, and the EndUpdate
 * that brings it to zero sends a single one for the whole collection.
 */
#include "engine/components/Collection.h"

#include <algorithm>

#include "engine/components/ListError.h"

namespace peldan {

int TCollectionItem::Index() const {
  return FCollection ? FCollection->IndexOfItem(this) : -1;
}

void TCollectionItem::SetIndex(int Value) {
  if (!FCollection) return;
  int Current = Index();
  // An equal index sends no notice; one out of range raises in MoveItem before anything moves.
  if (Current >= 0 && Current != Value) {
    FCollection->MoveItem(Current, Value);
    // A move also shifts the items in between, so the notice covers the whole collection.
    Changed(true);
  }
}

std::string TCollectionItem::DisplayName() const {
  return std::string(ClassName()) + std::to_string(Index());
}

void TCollectionItem::Assign(const TCollectionItem&) {}

void TCollectionItem::Changed(bool AllItems) {
  if (!FCollection || FCollection->UpdateCount() > 0) return;
  if (AllItems)
    FCollection->Changed();
  else
    FCollection->ItemChanged(this);
}

TCollection::TCollection(TComponent* Owner, TItemFactory Factory)
    : FOwner(Owner), FFactory(std::move(Factory)) {}

TCollection::~TCollection() {
  FUpdateCount = 1;  // no notices while going
  FItems.clear();
}

TCollectionItem* TCollection::Item(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FItems[Index].get();
}

TCollectionItem* TCollection::Add() {
  return Insert(Count());
}

TCollectionItem* TCollection::Insert(int Index) {
  // Index may equal Count, which appends.
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  std::unique_ptr<TCollectionItem> It = FFactory();
  It->FCollection = this;
  // IDs count upward and are not reused after a deletion, unlike indexes.
  It->FID = FNextID++;
  TCollectionItem* Raw = It.get();
  FItems.insert(FItems.begin() + Index, std::move(It));
  Changed();
  return Raw;
}

void TCollection::Delete(int Index) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FItems.erase(FItems.begin() + Index);
  Changed();
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  FItems.clear();
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int ID) const {
  for (const auto& I : FItems)
    if (I->FID == ID) return I.get();
  return nullptr;
}

int TCollection::IndexOfItem(const TCollectionItem* Item) const {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I].get() == Item) return static_cast<int>(I);
  return -1;
}

void TCollection::MoveItem(int From, int To) {
  if (From < 0 || From >= Count()) ListIndexError(From);
  if (To < 0 || To >= Count()) ListIndexError(To);
  // To is the final position, counted after the removal: moving 0 to 2 in A B C D gives B C D,
  // then B C A D.
  auto It = std::move(FItems[From]);
  FItems.erase(FItems.begin() + From);
  FItems.insert(FItems.begin() + To, std::move(It));
}

void TCollection::Assign(const TCollection& Source) {
  // Assigning to itself would clear the source before it was copied.
  if (&Source == this) return;
  BeginUpdate();
  try {
    FItems.clear();
    for (int I = 0; I < Source.Count(); ++I) Add()->Assign(*Source.Item(I));
  } catch (...) {
    // The count must be restored on failure too, or later changes would stay silent. Items copied
    // so far remain, and the notice is still sent.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count cannot go negative.
  if (FUpdateCount > 0 && --FUpdateCount == 0) Changed();
}

void TCollection::Update(TCollectionItem* Item) {
  if (OnChange) OnChange(Item);
}

void TCollection::Changed() {
  if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::ItemChanged(TCollectionItem* Item) {
  if (FUpdateCount == 0) Update(Item);
}

}  // namespace peldan
