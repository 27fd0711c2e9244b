#include "uishared/style.h"

namespace zb::ui {

const char* zebrikStyleSheet() {
  return R"(
  #TfrmServidorApps, #TfrmConfigBD, #TfrmConfiguracion, #TfrmPromo,
  #tsConfiguracion, #tsPromociones { background: #000000; }
  QMessageBox { background: #161616; }
  QLabel, QRadioButton, QGroupBox, QCheckBox { color: #ffffff; }
  QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid #8a8a8a;
                         border-radius: 2px; background: #161616; }
  QCheckBox::indicator:checked { background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.6,
                                   fx: 0.5, fy: 0.5, stop: 0 #ffffff, stop: 0.5 #ffffff,
                                   stop: 0.6 #161616, stop: 1 #161616); }
  QLabel#logoConsulta { color: #3a3a3a; font-size: 48px; font-weight: bold; }
  QLabel#imgPromo { background: #0f0f0f; border: 1px solid #3a3a3a; }
  QTabWidget::pane { border: 1px solid #3a3a3a; }
  QTabBar::tab { background: #161616; color: #ffffff; border: 1px solid #3a3a3a;
                 padding: 4px 12px; }
  QTabBar::tab:selected { background: #363636; }
  QTableWidget#grdPromos { background: #000000; color: #ffffff; gridline-color: #3a3a3a;
                           selection-background-color: #3d5a80; }
  QHeaderView { background: #262626; }
  QHeaderView::section { background: #262626; color: #ffffff; border: 1px solid #3a3a3a;
                         padding: 2px 4px; }
  QSpinBox { background: #161616; color: #ffffff; border: 1px solid #5a5a5a;
             border-radius: 3px; padding: 2px 6px; min-height: 20px; }
  QStatusBar, QStatusBar QLabel { background: #161616; color: #c8c8c8; }
  QPushButton#btnLista { min-width: 28px; max-width: 28px; }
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
