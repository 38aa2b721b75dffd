// Expression and callback filters of a dataset, the find operations that use them, and the
// filter state saved around maintenance operations.
#include <algorithm>
#include <cstring>

#include "engine/components/PELDANDataSet.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/SafeObject.h"

namespace peldan {

// The id under which a filter is handed out: a cursor's filter is no safe object itself, so the
// id names this slot, which remembers the cursor it belongs to.
struct TPELDANDataSet::TFilterSlot : public TSafeObject {
  TSafeHandle CursorHandle = 0;
  TFilter* Filter = nullptr;
};

// ---- handles

TFilter* TPELDANDataSet::FilterOfHandle(uint32_t Handle) {
  auto It = std::find_if(FFilterSlots.begin(), FFilterSlots.end(),
                         [&](const std::shared_ptr<TFilterSlot>& S) { return S->Handle() == Handle; });
  TFilterSlot* Slot = TSafeObject::FromHandle<TFilterSlot>(Handle);
  if (It == FFilterSlots.end() || Slot != It->get() || Slot->CursorHandle != FCursor->Handle())
    FCursor->CheckResult(PELDAN_NOSUCHFILTER);
  return Slot->Filter;
}

void TPELDANDataSet::NoteFilterChange() {
  // Counts without filtered record counts read this flag: a filter or natural order restricts.
  FCursor->ViewRestricted = FCursor->FiltersActive;
}

uint32_t TPELDANDataSet::AddExpressionFilter(std::string_view Text, uint8_t Options) {
  if (!FCursor) return 0;
  TFilter* F = FCursor->AddFilter(Text, nullptr, nullptr, nullptr, (Options & foCaseInsensitive) != 0,
                                  (Options & foNoPartialCompare) != 0, true, false, false);
  auto Slot = std::make_shared<TFilterSlot>();
  Slot->CursorHandle = FCursor->Handle();
  Slot->Filter = F;
  FFilterSlots.push_back(Slot);
  return Slot->Handle();
}

uint32_t TPELDANDataSet::AddCallbackFilter() {
  if (!FCursor) return 0;
  auto Callback = [](void* Data, const uint8_t*, const uint8_t* Record, uint32_t) {
    auto* D = static_cast<TPELDANDataSet*>(Data);
    if (!Record) return true;
    // The handler reads fields through a ring-sized buffer of the dataset's own, calculated
    // fields included; the engine's record is only as long as the table's.
    D->FFilterScratch.assign(D->FRecordBufferSize, 0);
    std::memcpy(D->FFilterScratch.data(), Record, D->FRecordSize);
    return D->FilterRecordCallback(D->FFilterScratch.data());
  };
  TFilter* F = FCursor->AddFilter("", nullptr, Callback, this, false, false, true, false, false);
  auto Slot = std::make_shared<TFilterSlot>();
  Slot->CursorHandle = FCursor->Handle();
  Slot->Filter = F;
  FFilterSlots.push_back(Slot);
  return Slot->Handle();
}

void TPELDANDataSet::DropFilter(uint32_t Handle) {
  // The cursor reads a null filter as "every filter": 0 must not reach it.
  if (Handle == 0 || !FCursor) return;
  FCursor->DropFilter(FilterOfHandle(Handle));
  std::erase_if(FFilterSlots,
                [&](const std::shared_ptr<TFilterSlot>& S) { return S->Handle() == Handle; });
  NoteFilterChange();
}

void TPELDANDataSet::ActivateFilter(uint32_t Handle) {
  if (Handle == 0 || !FCursor) return;
  FCursor->ActivateFilter(FilterOfHandle(Handle));
  NoteFilterChange();
}

void TPELDANDataSet::DeactivateFilter(uint32_t Handle) {
  if (Handle == 0 || !FCursor) return;
  FCursor->DeactivateFilter(FilterOfHandle(Handle));
  NoteFilterChange();
}

void TPELDANDataSet::ForgetFilterHandles() {
  FExpressionFilter = 0;
  FCallbackFilter = 0;
  FFilterSlots.clear();
}

// ---- the filters of Filter and OnFilterRecord

bool TPELDANDataSet::FilterRecordCallback(TRecordBuffer Buffer) {
  bool Accept = true;
  TStateGuard G(*this, TDataSetState::dsFilter);
  const TRecordBuffer Saved = FFilterRecord;
  FFilterRecord = Buffer;
  try {
    if (OnFilterRecord) OnFilterRecord(*this, Accept);
  } catch (...) {
    try {
      HandleException();
    } catch (...) {
      FFilterRecord = Saved;
      throw;
    }
  }
  FFilterRecord = Saved;
  return Accept;
}

void TPELDANDataSet::SetFilterHandle(uint32_t& Handle, uint32_t New) {
  if (!Filtered() && !FFindMode) {
    DropFilter(Handle);
    Handle = New;
    return;
  }
  CursorPosChanged();
  DropFilter(Handle);
  Handle = New;
  ActivateFilter(Handle);
}

void TPELDANDataSet::ActivateFilters() {
  FFilterTime = 0;
  if (!FCursor) return;
  SetFilterHandle(FExpressionFilter,
                  Filter().empty() ? 0 : AddExpressionFilter(Filter(), FilterOptions()));
  FFilterTime += FCursor->FilterTime;
  SetFilterHandle(FCallbackFilter, OnFilterRecord ? AddCallbackFilter() : 0);
  FFilterTime += FCursor->FilterTime;
}

void TPELDANDataSet::DeactivateFilters() {
  if (!FCursor) return;
  DeactivateFilter(FCallbackFilter);
  DeactivateFilter(FExpressionFilter);
}

void TPELDANDataSet::SetFindMode(bool Value) {
  if (Active()) CheckBrowseMode();
  if (Value == FFindMode) return;
  FFindMode = Value;
  if (Value)
    ActivateFilters();
  else
    DeactivateFilters();
}

void TPELDANDataSet::SetFiltered(bool Value) {
  if (!Active()) {
    TDataSet::SetFiltered(Value);
    return;
  }
  CheckBrowseMode();
  if (Filtered() != Value) {
    TDataSet::SetFiltered(Value);
    if (Value)
      ActivateFilters();
    else
      DeactivateFilters();
  }
  First();
}

void TPELDANDataSet::SetFilterText(std::string_view Value) {
  SetFilterData(Value, FilterOptions());
}

void TPELDANDataSet::SetFilterOptions(uint8_t Value) {
  SetFilterData(Filter(), Value);
}

void TPELDANDataSet::SetFilterData(std::string_view Text, uint8_t Options) {
  const bool Applied = Active() && Filtered();
  if (Applied) {
    CheckBrowseMode();
    if (Filter() != Text || FilterOptions() != Options) {
      FFilterTime = 0;
      // A bad expression raises here, before the old filter goes.
      const uint32_t New = Text.empty() ? 0 : AddExpressionFilter(Text, Options);
      SetFilterHandle(FExpressionFilter, New);
      FFilterTime = FCursor ? FCursor->FilterTime : 0;
    }
  }
  // Filter() may be the argument itself: copy before storing.
  const std::string Copy(Text);
  TDataSet::SetFilterText(Copy);
  TDataSet::SetFilterOptions(Options);
  if (Applied) First();
}

void TPELDANDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (!(Active() && Filtered())) {
    TDataSet::SetOnFilterRecord(std::move(Value));
    return;
  }
  CheckBrowseMode();
  TDataSet::SetOnFilterRecord(std::move(Value));
  FFilterTime = 0;
  SetFilterHandle(FCallbackFilter, OnFilterRecord ? AddCallbackFilter() : 0);
  FFilterTime = FCursor ? FCursor->FilterTime : 0;
  First();
}

// ---- finding

bool TPELDANDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  bool Found = false;
  if (!FCursor) return false;
  UpdateCursorPos();
  const bool Switched = !Filtered();
  if (Switched) SetFindMode(true);
  uint16_t Code = PELDAN_NONE;
  try {
    if (GoForward) {
      if (Restart) FCursor->SetToBegin();
      Code = FCursor->GetNextRecord(nullptr);
    } else {
      if (Restart) FCursor->SetToEnd();
      Code = FCursor->GetPriorRecord(nullptr);
    }
  } catch (...) {
    if (Switched) SetFindMode(false);
    throw;
  }
  if (Switched) SetFindMode(false);
  // Running off either end is "not found"; any other failure is not.
  if (Code != PELDAN_NONE && Code != PELDAN_BOF && Code != PELDAN_EOF) FCursor->CheckResult(Code);
  if (Code == PELDAN_NONE) Found = ResyncToFound();
  if (Found && AfterScroll) AfterScroll(*this);
  return Found;
}

// ---- saving and restoring around maintenance

void TPELDANDataSet::SaveFilterState() {
  FSavedFilterState = {Filtered(), FFindMode, Filter(), FilterOptions(), OnFilterRecord,
                       FExpressionFilter, FCallbackFilter, FFilterTime};
  FExpressionFilter = 0;
  FCallbackFilter = 0;
  FFilterTime = 0;
  FFindMode = false;
  // The class library's own setters: the engine's filters stay as they are.
  TDataSet::SetFiltered(false);
  TDataSet::SetFilterText("");
  TDataSet::SetFilterOptions(0);
  SaveKeyBuffers();
}

void TPELDANDataSet::ClearAllFilters() {
  SetFiltered(false);
  SetFindMode(false);
  SetOnFilterRecord(nullptr);
  SetFilterText("");
  SetFilterOptions(0);
  ResetKeyRange();
}

void TPELDANDataSet::RestoreFilterState() {
  const TSavedFilterState& S = FSavedFilterState;
  FExpressionFilter = S.ExpressionHandle;
  FCallbackFilter = S.CallbackHandle;
  FFindMode = S.FindMode;
  FFilterTime = S.FilterTime;
  // The callback filter asks the handler: without it every record would pass.
  TDataSet::SetOnFilterRecord(S.OnFilterRecord);
  TDataSet::SetFilterText(S.Filter);
  TDataSet::SetFilterOptions(S.Options);
  TDataSet::SetFiltered(S.Filtered);
  // Ids saved before the cursor was closed and opened again name no filter any more: the
  // filters are made afresh rather than lost, and a later change drops nothing stale.
  const auto Live = [&](uint32_t Id) {
    return std::any_of(FFilterSlots.begin(), FFilterSlots.end(),
                       [&](const std::shared_ptr<TFilterSlot>& Slot) { return Slot->Handle() == Id; });
  };
  const bool Stale = (FExpressionFilter && !Live(FExpressionFilter)) ||
                     (FCallbackFilter && !Live(FCallbackFilter));
  if (Stale) {
    FExpressionFilter = 0;
    FCallbackFilter = 0;
    if (FCursor && (Filtered() || FFindMode)) ActivateFilters();
  }
  RestoreKeyBuffers();
  ApplyKeyRange();
}

}  // namespace peldan
