#include "uishared/message_box.h"

namespace zb::ui {

namespace {
MessageBoxFn& current() {
  static MessageBoxFn fn;
  return fn;
}
QuestionFn& currentQuestion() {
  static QuestionFn fn;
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

bool askYesNo(QWidget* parent, const QString& text) {
  if (currentQuestion()) return currentQuestion()(parent, text);
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(kMessageCaption), text,
                  QMessageBox::Yes | QMessageBox::No, parent);
  return box.exec() == QMessageBox::Yes;
}

void setQuestionFn(QuestionFn fn) {
  currentQuestion() = std::move(fn);
}

}  // namespace zb::ui
