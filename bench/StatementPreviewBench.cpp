// Build time and peak memory of the statement preview for 999 rows (the history grid's limit):
// every page image drawn up front, against pages drawn when shown. Each variant runs in its own
// child process so that its peak resident size is its own.
//
//   bench_StatementPreviewBench [repetitions]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "workbench/DraPrv.h"
#include "workbench/PrintStatement.h"
#include "workbench/core/HistoryGrid.h"

using namespace tessary;

namespace {

// At the 45 rows a page that main prints, 999 rows fill 22 pages and leave 9 rows over.
constexpr int kRows = 999;

// Builds the rows from 1 up and leaves row 0 unset, hence the one extra row in the count. The
// caller owns the grid and must keep it alive while a TStatementData points at it.
std::unique_ptr<TResultGrid> Grid() {
  auto grid = std::make_unique<TResultGrid>(TResultGridKind::Recalc);
  grid->SetRowCount(kRows + 1);
  for (int r = 1; r <= kRows; ++r) {
    // The day runs from 1 to 28, so it exists in any month: r = 27 gives 28 and r = 28 starts
    // again at 1. Single digits are padded below, so r = 1 becomes "02".
    const std::string day = std::to_string(1 + r % 28);
    grid->SetCell(ColDate, r, "令06/03/" + std::string(day.size() == 1 ? "0" : "") + day);
    grid->SetCell(ColBorrowed, r, r % 7 == 0 ? "500,000" : "0");
    grid->SetCell(ColRepaid, r, "30,000");
    grid->SetCell(ColDays, r, "31");
    grid->SetCell(ColRate, r, "18.000");
    grid->SetCell(ColInterest, r, "7,529");
    grid->SetCell(ColPrincipal, r, "22,471");
    grid->SetCell(ColBalance, r, "1,398,529");
    grid->SetCell(ColUnpaid, r, "0");
    grid->SetCell(ColOverpayInterest, r, "1,234");
    grid->SetCell(ColAccumOverpayInterest, r, "123,456");
  }
  return grid;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs one variant in a child process; prints its timings and peak resident size.
void RunChild(const char* name, const std::function<void()>& body) {
  // fork copies unflushed stdio text into the child, which would then print it a second time.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit doesn't flush stdio, so without this the body's output could be lost when stdout is a
    // pipe or a file.
    std::fflush(stdout);
    // Ends the child here; returning would let it carry on through main and run the remaining
    // variants too.
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
  // children so far. On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
  wait4(pid, &status, 0, &usage);
  std::printf("  %-34s peak RSS %7.1f MB%s\n", name, usage.ru_maxrss / 1024.0,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a platform already chosen in the environment. It has to be set
  // before a QApplication is built, and the children inherit it.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("Statement preview, %d rows, start date and remark (45 rows a page)\n", kRows);

  // Wraps a body so that the application and the grid are built inside the child, not in the
  // parent before the fork. The body is captured by value because the parameter is gone by the
  // time the returned closure runs.
  auto withStatement = [&](const std::function<void(const TStatementData&)>& body) {
    return [&, body] {
      // QApplication keeps a reference to the argument count, so args and arg0 are declared before
      // it and outlive it.
      int args = 1;
      char* arg0 = argv[0];
      QApplication app(args, &arg0);
      auto grid = Grid();
      TStatementData data;
      data.CreditorName = QStringLiteral("株式会社テスト金融");
      data.DebtorName = QStringLiteral("山田太郎");
      data.Remark = QStringLiteral("備考");
      data.StartDate = 45000;
      data.StartDateText = QStringLiteral("令和05年03月15日");
      data.OpeningBalance = 1000000;
      data.Grid = grid.get();
      body(data);
    };
  };

  // Draws the first page onto a small target so that the fonts are in use as well; the peaks of
  // the other two variants are read against this one.
  RunChild("baseline (application, grid, fonts)", withStatement([](const TStatementData& data) {
             TPageImageTarget target({64, 64}, 10);
             DrawStatementPage(data, target.Canvas(), 1);
             target.Finish();
           }));

  RunChild("all pages drawn up front", withStatement([&](const TStatementData& data) {
             for (int i = 0; i < repetitions; ++i) {
               const auto start = std::chrono::steady_clock::now();
               std::vector<QImage> pages = RenderStatementPages(data);
               // The pages are moved, not copied, so the images aren't held twice. The preview is
               // declared after its page source and is therefore destroyed before it.
               THeldPages held(std::move(pages));
               TDraPRVF preview;
               preview.SetPreview(&held, {236, 339}, {472, 678}, QStringLiteral("50％"));
               std::printf("    %d pages, preview ready in %.1f ms\n", held.Count(),
                           Ms(std::chrono::steady_clock::now() - start));
             }
           }));

  RunChild("pages drawn when shown", withStatement([&](const TStatementData& data) {
             for (int i = 0; i < repetitions; ++i) {
               auto start = std::chrono::steady_clock::now();
               TStatementPreviewPages pages(data);
               TDraPRVF preview;
               preview.SetPreview(&pages, {236, 339}, {472, 678}, QStringLiteral("50％"));
               std::printf("    %d pages, preview ready in %.1f ms", pages.Count(),
                           Ms(std::chrono::steady_clock::now() - start));
               // The clock starts again so that this figure leaves out the setup. The loop skips
               // page 0, so 23 pages would mean 22 calls, which is also the divisor.
               start = std::chrono::steady_clock::now();
               // Paging through the statement, as the page spin edit does.
               for (int p = 1; p < pages.Count(); ++p) (void)pages.Page(p);
               std::printf(", each further page %.1f ms\n",
                           Ms(std::chrono::steady_clock::now() - start) / (pages.Count() - 1));
             }
           }));
  return 0;
}
