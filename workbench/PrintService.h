#pragma once
// The printer and its print dialog behind one service: the real one drives a QPrinter
// through QPrintDialog (which on Linux also offers printing to a PDF file), the scripted
// one prints to a PDF file and answers the dialog from a script in tests.
#include <QPageLayout>
#include <QString>
#include <deque>
#include <memory>
#include <vector>

#include "workbench/ServiceScope.h"

class QPrinter;
class QWidget;

namespace tessary {

// The page choice of the print dialog. With PageNumbers the user may pick a range between
// MinPage and MaxPage; after the dialog FromPage..ToPage is what to print (the preset
// range stays when the user chose all pages).
struct TPrintDialogPages {
  bool PageNumbers = false;
  int FromPage = 1;
  int ToPage = 1;
  int MinPage = 1;
  int MaxPage = 1;
};

class IPrinterService {
 public:
  virtual ~IPrinterService() = default;
  // A4 paper in the given orientation; false when there is no printer to set up.
  virtual bool SetupPaper(QPageLayout::Orientation orientation) = 0;
  virtual void SetOrientation(QPageLayout::Orientation orientation) = 0;
  // Runs the print dialog; false when cancelled. Set the printer's job title (docName) first:
  // printing to a file proposes a file named after it.
  virtual bool ExecPrintDialog(TPrintDialogPages& pages, QWidget* parent) = 0;
  // The printer a confirmed dialog prints on.
  virtual QPrinter& Printer() = 0;
};

// A file to print to when there is no printer: the job title + ".pdf" in the user's documents
// folder (else the home or the temporary folder), whichever is writable.
QString DefaultPrintFileName(const QString& docName);

// The service in use: the real printer unless another one is installed.
IPrinterService& Printing();
// Installs a service (not owned); nullptr goes back to the real one. Returns the previous one.
IPrinterService* SetPrinterService(IPrinterService* service);

class TQtPrinterService : public IPrinterService {
 public:
  TQtPrinterService();
  ~TQtPrinterService() override;
  bool SetupPaper(QPageLayout::Orientation orientation) override;
  void SetOrientation(QPageLayout::Orientation orientation) override;
  bool ExecPrintDialog(TPrintDialogPages& pages, QWidget* parent) override;
  QPrinter& Printer() override;
  // Drops the printer (and the settings the user chose in the dialog).
  void Release();

 private:
  std::unique_ptr<QPrinter> printer_;
};

// For tests: a high-resolution printer writing a PDF file, and a dialog that records what
// it was shown and answers from a script (cancel when no answer is left).
class TScriptedPrinterService : public IPrinterService {
 public:
  struct TAnswer {
    bool ok = true;
    int fromPage = 0;  // 0: keep the preset range ("all pages")
    int toPage = 0;
  };

  explicit TScriptedPrinterService(const QString& pdfFile);
  ~TScriptedPrinterService() override;

  TScriptedPrinterService& Answer(TAnswer answer) {
    answers_.push_back(answer);
    return *this;
  }
  // Simulates a machine without any printer.
  bool hasPrinter = true;
  const std::vector<TPrintDialogPages>& Dialogs() const { return dialogs_; }
  int PaperSetups() const { return paperSetups_; }

  bool SetupPaper(QPageLayout::Orientation orientation) override;
  void SetOrientation(QPageLayout::Orientation orientation) override;
  bool ExecPrintDialog(TPrintDialogPages& pages, QWidget* parent) override;
  QPrinter& Printer() override;

 private:
  std::unique_ptr<QPrinter> printer_;
  std::deque<TAnswer> answers_;
  std::vector<TPrintDialogPages> dialogs_;
  int paperSetups_ = 0;
};

using TPrinterServiceScope = TServiceScope<IPrinterService, &SetPrinterService>;

}  // namespace tessary
