/*
 * Routes open-file dialogs through a replaceable function: `chooseFile` calls the installed one,
 * otherwise Qt's dialog with no starting folder.
 */
#include "cfgconsulta/file_chooser.h"

#include <QFileDialog>

namespace zb::cfg {

namespace {
FileChooserFn& current() {
  static FileChooserFn fn;
  return fn;
}
}  // namespace

QString chooseFile(QWidget* parent, const QString& title, const QString& filter) {
  if (current()) return current()(parent, title, filter);
  return QFileDialog::getOpenFileName(parent, title, {}, filter);
}

void setFileChooser(FileChooserFn fn) {
  current() = std::move(fn);
}

}  // namespace zb::cfg
