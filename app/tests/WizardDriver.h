#pragma once
// Runs a main-window button that opens the wizard, with `Answer` driving the wizard while it is
// shown; a wizard the answer leaves open is cancelled.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <functional>

#include "workbench/Dravo50A.h"
#include "workbench/tests/FormHarness.h"

namespace tessary::test {

inline void WithWizard(QAbstractButton* Button, const std::function<void(TDravo50AF&)>& Answer) {
  bool opened = false;
  WhenModal([&](QWidget* modal) {
    auto* w = dynamic_cast<TDravo50AF*>(modal);
    ASSERT_NE(w, nullptr);
    opened = true;
    Answer(*w);
    if (w->isVisible()) w->done(mrCancel);
  });
  Button->click();
  EXPECT_TRUE(opened);
}

}  // namespace tessary::test
