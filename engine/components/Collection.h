#pragma once
// Ordered collections of items that tell their owner when they change. BeginUpdate/EndUpdate
// gather any number of changes into one notice.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace peldan {

class TCollection;
class TComponent;

class TCollectionItem {
 public:
  TCollectionItem() = default;
  virtual ~TCollectionItem() = default;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  virtual std::string_view ClassName() const { return "TCollectionItem"; }
  TCollection* Collection() const { return FCollection; }
  // Position in the collection; -1 when in none.
  int Index() const;
  // Moves the item within its collection.
  void SetIndex(int Value);
  // Unique within the collection for the item's life.
  int ID() const { return FID; }
  // An unnamed item shows its class name and index ("TPELDANParam0").
  virtual std::string DisplayName() const;
  // Copies the item's properties; the base copies nothing.
  virtual void Assign(const TCollectionItem& Source);

 protected:
  // Announces a change of this item (AllItems: of the whole collection).
  void Changed(bool AllItems);

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

class TCollection {
 public:
  using TItemFactory = std::function<std::unique_ptr<TCollectionItem>()>;
  // Owner is kept for messages; Factory makes the collection's items.
  TCollection(TComponent* Owner, TItemFactory Factory);
  virtual ~TCollection();
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  TComponent* Owner() const { return FOwner; }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises the list index error outside 0 .. Count - 1.
  TCollectionItem* Item(int Index) const;
  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  void Clear();
  TCollectionItem* FindItemID(int ID) const;
  int IndexOfItem(const TCollectionItem* Item) const;
  void MoveItem(int From, int To);
  // Item-by-item assignment: as many items as Source, each assigned from its counterpart.
  virtual void Assign(const TCollection& Source);

  void BeginUpdate() { ++FUpdateCount; }
  // The last one announces the changes once.
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // Told of every change outside an update (and once at its end).
  std::function<void(TCollectionItem*)> OnChange;

 protected:
  friend class TCollectionItem;
  // Item is the changed item, or nullptr for a change of the collection.
  virtual void Update(TCollectionItem* Item);
  void Changed();
  void ItemChanged(TCollectionItem* Item);

 private:
  TComponent* FOwner;
  TItemFactory FFactory;
  std::vector<std::unique_ptr<TCollectionItem>> FItems;
  int FUpdateCount = 0;
  int FNextID = 0;
};

}  // namespace peldan
