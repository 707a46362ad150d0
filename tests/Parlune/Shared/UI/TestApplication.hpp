#pragma once

#include <QApplication>

namespace parlune::testing {

// The one application of the view tests: a widgets application, since the theme sets its
// palette through QApplication. Never destroyed: at exit Qt's own globals may be gone first.
inline QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "parlune_ui_view_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

}  // namespace parlune::testing
