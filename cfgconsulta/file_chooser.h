#pragma once
// The program's open-file dialogs, replaceable so tests never wait for one.

#include <QString>
#include <functional>

class QWidget;

namespace zb::cfg {

// The chosen path; empty when the operator cancels. `filter` as Qt's file dialogs take it.
using FileChooserFn =
    std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;

QString chooseFile(QWidget* parent, const QString& title, const QString& filter);
// Empty restores the dialog.
void setFileChooser(FileChooserFn fn);

}  // namespace zb::cfg
