/*
 * Sends each showMessage to a replaceable function held in a function-local static. When none is
 * set, it opens a modal box with the fixed caption instead.
 */
#include "uishared/message_box.h"

namespace zb::ui {

namespace {
MessageBoxFn& current() {
  static MessageBoxFn fn;
  return fn;
}
}  // namespace

void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  if (current()) {
    current()(parent, icon, text);
    return;
  }
  QMessageBox box(icon, QString::fromUtf8(kMessageCaption), text, QMessageBox::Ok, parent);
  box.exec();
}

void setMessageBoxFn(MessageBoxFn fn) {
  current() = std::move(fn);
}

}  // namespace zb::ui
