/*
 * Returns one Qt style sheet string for the windows. It colours the two main forms by object name
 * and restyles the standard widget classes. A widget takes a rule only when its class or
 * objectName matches a selector.
 */
#include "uishared/style.h"

namespace zb::ui {

const char* zebrikStyleSheet() {
  // The group box's margin-top, together with a title placed in that margin, puts the title in the
  // gap above the border. The checked radio indicator's gradient is white up to 0.45 of its radius
  // and dark from 0.55, which draws a dot. Arrow buttons of vertical scroll bars are hidden by
  // setting their height to 0. Qt matches the readOnly property selector when it polishes a
  // widget, so changing that property later needs the widget to be re-polished.
  return R"(
  #TfrmServidorApps, #TfrmConfigBD { background: #000000; }
  QMessageBox { background: #161616; }
  QLabel, QRadioButton, QGroupBox { color: #ffffff; }
  QLabel#subtitulo, QLabel#versionLog { color: #9a9a9a; }
  QGroupBox { border: 1px solid #3a3a3a; border-radius: 4px; margin-top: 9px; padding: 8px 4px 2px 4px; }
  QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px;
                            border: 1px solid #8a8a8a; background: #161616; }
  QRadioButton::indicator:checked {
    background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
                                stop: 0 #ffffff, stop: 0.45 #ffffff, stop: 0.55 #161616,
                                stop: 1 #161616); }
  QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 4px; }
  QPushButton { background: #262626; color: #ffffff; border: 1px solid #5a5a5a;
                border-radius: 4px; padding: 3px 8px; min-width: 60px; }
  QPushButton:hover { background: #363636; }
  QPushButton:pressed { background: #4a4a4a; }
  QPushButton:disabled { color: #6a6a6a; border-color: #333333; }
  QLineEdit, QComboBox { background: #161616; color: #ffffff; border: 1px solid #5a5a5a;
                         border-radius: 3px; padding: 2px 6px; min-height: 20px; }
  QLineEdit { lineedit-password-character: 42; }
  QLineEdit[readOnly="true"] { color: #8a8a8a; border-color: #333333; }
  QComboBox QAbstractItemView { background: #161616; color: #ffffff;
                                selection-background-color: #3d5a80; }
  QPlainTextEdit { background: #0f0f0f; color: #e6e6e6; border: 1px solid #3a3a3a; }
  QFrame#pTitulo { border-bottom: 1px solid #2a2a2a; }
  QScrollBar:vertical { background: #0f0f0f; width: 10px; margin: 0; }
  QScrollBar::handle:vertical { background: #4a4a4a; border-radius: 4px; min-height: 24px; }
  QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
  QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)";
}

}  // namespace zb::ui
