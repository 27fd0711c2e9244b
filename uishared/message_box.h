#pragma once
// The windows' message boxes, all captioned "Zebrik". Tests replace the function so a box
// never waits for a click.

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace zb::ui {

inline constexpr const char* kMessageCaption = "Zebrik";

using MessageBoxFn = std::function<void(QWidget* parent, QMessageBox::Icon, const QString& text)>;

void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text);
// Empty restores the modal box.
void setMessageBoxFn(MessageBoxFn fn);

}  // namespace zb::ui
