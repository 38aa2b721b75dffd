/*
 * Deep-copies a row list, so that later edits to one list leave the other alone.
 */
#include "workbench/core/HistoryRow.h"

namespace tessary {

void CopyHistoryRows(const THistoryRowList& Source, THistoryRowList& Dest) {
  // Clearing Dest would otherwise destroy the source rows.
  if (&Source == &Dest) return;
  Dest.clear();
  Dest.reserve(Source.size());
  for (const auto& row : Source) Dest.push_back(std::make_unique<THistoryRow>(*row));
}

}  // namespace tessary
