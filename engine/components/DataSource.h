#pragma once
// Joins a dataset to data links and passes the dataset's data events on to them.

#include <functional>
#include <vector>

#include "engine/components/Component.h"
#include "engine/components/DataSetTypes.h"

namespace peldan {

class TDataSet;
class TDataLink;
class TField;

class TDataSource : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TDataSource&)>;
  using TDataChangeEvent = std::function<void(TDataSource&, TField*)>;

  explicit TDataSource(TComponent* Owner);
  ~TDataSource() override;
  std::string_view ClassName() const override { return "TDataSource"; }

  TDataSet* DataSet() const { return FDataSet; }
  // Raises "Circular data links are not allowed" when Value is linked back to this source.
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  bool AutoEdit = true;
  // The dataset's state, inactive while disabled or without a dataset.
  TDataSetState State() const { return FState; }
  // Starts editing the dataset when AutoEdit allows it.
  void Edit();
  bool IsLinkedTo(TDataSet* DataSet) const;

  int DataLinkCount() const { return static_cast<int>(FDataLinks.size()); }
  TDataLink* DataLink(int Index) const { return FDataLinks.at(Index); }

  TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  TNotifyEvent OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void AddDataLink(TDataLink* Link);
  void RemoveDataLink(TDataLink* Link);
  void DataEvent(TDataEvent Event, intptr_t Info);
  void NotifyDataLinks(TDataEvent Event, intptr_t Info);
  void SetState(TDataSetState Value);
  void UpdateState();

  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  TDataSetState FState = TDataSetState::dsInactive;
  std::vector<TDataLink*> FDataLinks;
};

}  // namespace peldan
