#pragma once
// What a control or a linked dataset sees of a dataset through a data source: its events,
// and a window of BufferCount records of the dataset's ring.

#include <cstdint>

#include "engine/components/DataSetTypes.h"

namespace peldan {

class TDataSource;
class TDataSet;
class TField;

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return FDataSource; }
  virtual void SetDataSource(TDataSource* Value);
  TDataSet* DataSet() const;
  bool Active() const { return FActive; }
  bool Editing() const { return FEditing; }
  // The wish for ring buffers; the dataset keeps the largest wish of its links.
  int BufferCount() const { return FBufferCount; }
  void SetBufferCount(int Value);
  // The link's current record within its window, and the window's first ring record.
  int ActiveRecord() const;
  int FirstRecord() const { return FFirstRecord; }
  int RecordCount() const;
  bool Edit();
  void UpdateRecord();

  // Every event the data source passes on; the defaults below are called from here.
  virtual void DataEvent(TDataEvent Event, intptr_t Info);

 protected:
  friend class TDataSource;
  friend class TDataSet;
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField*) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}

 private:
  void SetActive(bool Value);
  void UpdateState();
  void UpdateRange();

  TDataSource* FDataSource = nullptr;
  bool FActive = false;
  bool FEditing = false;
  bool FUpdating = false;
  int FBufferCount = 1;
  int FFirstRecord = 0;
};

}  // namespace peldan
