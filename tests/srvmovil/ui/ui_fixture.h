#pragma once
// The stand-in ERP database and its settings (tests/support/erp_fixture.h) for the windows,
// message boxes recorded instead of shown, and the event loop run until it is idle.

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <string>
#include <vector>

#include "common/connection_settings.h"
#include "tests/support/erp_fixture.h"
#include "uishared/message_box.h"

namespace zb::ui::test {

struct Aviso {
  QMessageBox::Icon icon;
  std::string text;
  bool operator==(const Aviso&) const = default;
};

inline void PrintTo(const Aviso& a, std::ostream* os) {
  *os << "{" << static_cast<int>(a.icon) << ", \"" << a.text << "\"}";
}

class UiTest : public zb::test::ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    setMessageBoxFn([this](QWidget*, QMessageBox::Icon icon, const QString& text) {
      avisos_.push_back({icon, text.toStdString()});
    });
  }
  void TearDown() override {
    setMessageBoxFn({});
    ErpFixture::TearDown();
  }

  // What the file says now, read by a store of its own.
  std::string enArchivo(const std::string& key) {
    SettingsStore store(dir_ / "config.xml");
    return store.ConfigIni_str("ConexionBD", key, "(falta)");
  }
  // Runs the event loop until what was posted so far has arrived (the log's lines among it)
  // and the loop has gone idle once, so the idle rules have run.
  static void esperar() {
    QEventLoop loop;
    bool delivered = false;
    QMetaObject::invokeMethod(
        &loop, [&] { delivered = true; }, Qt::QueuedConnection);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     &loop, [&] {
                       if (delivered) loop.quit();
                     });
    loop.exec();
  }

  std::vector<Aviso> avisos_;
};

using zb::test::messageOf;

}  // namespace zb::ui::test
