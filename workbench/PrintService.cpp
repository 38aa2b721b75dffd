#include "workbench/PrintService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QStandardPaths>

namespace tessary {

namespace {

IPrinterService* installed = nullptr;

TQtPrinterService& RealService() {
  static TQtPrinterService service;
  return service;
}

// The printer goes with the application object, not after it at program exit.
void ReleaseRealPrinter() {
  RealService().Release();
}

bool WritableFolder(const QString& folder) {
  const QFileInfo info(folder);
  return !folder.isEmpty() && info.isDir() && info.isWritable();
}

}  // namespace

QString DefaultPrintFileName(const QString& docName) {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!WritableFolder(folder)) folder = QDir::homePath();
  if (!WritableFolder(folder)) folder = QDir::tempPath();
  QString name = docName.trimmed();
  // The job title names the file; a separator in it must not lead to another folder.
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) name.prepend(QStringLiteral("印刷"));
  return QDir(folder).filePath(name + QStringLiteral(".pdf"));
}

IPrinterService& Printing() {
  return installed ? *installed : RealService();
}

IPrinterService* SetPrinterService(IPrinterService* service) {
  IPrinterService* previous = installed;
  installed = service;
  return previous;
}

// ---- The real printer ----

TQtPrinterService::TQtPrinterService() = default;
TQtPrinterService::~TQtPrinterService() = default;

QPrinter& TQtPrinterService::Printer() {
  // Created on first use, like the data module's printer, and kept for the next job.
  if (!printer_) {
    printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    if (this == &RealService()) qAddPostRoutine(ReleaseRealPrinter);
  }
  return *printer_;
}

bool TQtPrinterService::SetupPaper(QPageLayout::Orientation orientation) {
  QPrinter& printer = Printer();
  // Without any installed printer Qt falls back to PDF output, which the dialog offers
  // as printing to a file; only a printer that cannot be set up at all counts as none.
  if (!printer.isValid()) return false;
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setPageOrientation(orientation);
  return true;
}

void TQtPrinterService::Release() {
  printer_.reset();
}

void TQtPrinterService::SetOrientation(QPageLayout::Orientation orientation) {
  Printer().setPageOrientation(orientation);
}

bool TQtPrinterService::ExecPrintDialog(TPrintDialogPages& pages, QWidget* parent) {
  QPrinter& printer = Printer();
  // Printing to a file (the only choice without a printer) proposes a file the user may write,
  // named after the job, so that pressing 印刷 at once works. The dialog reads it when made.
  if (printer.outputFormat() == QPrinter::PdfFormat ||
      QPrinterInfo::availablePrinterNames().isEmpty()) {
    const QFileInfo current(printer.outputFileName());
    if (printer.outputFileName().isEmpty() || current.isDir() ||
        !WritableFolder(current.absolutePath()))
      printer.setOutputFileName(DefaultPrintFileName(printer.docName()));
  }
  QPrintDialog dialog(&printer, parent);
  dialog.setOption(QAbstractPrintDialog::PrintPageRange, pages.PageNumbers);
  if (pages.PageNumbers) {
    dialog.setMinMax(pages.MinPage, pages.MaxPage);
    printer.setFromTo(pages.FromPage, pages.ToPage);
  }
  printer.setPrintRange(QPrinter::AllPages);
  if (dialog.exec() != QDialog::Accepted) return false;
  if (pages.PageNumbers && printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
    pages.FromPage = printer.fromPage();
    pages.ToPage = printer.toPage();
  }
  return true;
}

// ---- Scripted for tests ----

TScriptedPrinterService::TScriptedPrinterService(const QString& pdfFile)
    : printer_(std::make_unique<QPrinter>(QPrinter::HighResolution)) {
  printer_->setOutputFormat(QPrinter::PdfFormat);
  printer_->setOutputFileName(pdfFile);
}

TScriptedPrinterService::~TScriptedPrinterService() = default;

bool TScriptedPrinterService::SetupPaper(QPageLayout::Orientation orientation) {
  ++paperSetups_;
  if (!hasPrinter) return false;
  printer_->setPageSize(QPageSize(QPageSize::A4));
  printer_->setPageOrientation(orientation);
  return true;
}

void TScriptedPrinterService::SetOrientation(QPageLayout::Orientation orientation) {
  printer_->setPageOrientation(orientation);
}

bool TScriptedPrinterService::ExecPrintDialog(TPrintDialogPages& pages, QWidget*) {
  dialogs_.push_back(pages);
  if (answers_.empty()) return false;
  const TAnswer answer = answers_.front();
  answers_.pop_front();
  if (!answer.ok) return false;
  if (pages.PageNumbers && answer.fromPage > 0) {
    pages.FromPage = answer.fromPage;
    pages.ToPage = answer.toPage;
  }
  return true;
}

QPrinter& TScriptedPrinterService::Printer() {
  return *printer_;
}

}  // namespace tessary
