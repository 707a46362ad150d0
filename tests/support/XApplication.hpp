#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/XvfbServer.hpp"

namespace parlune::testing {

// One private X server and one Qt application on it (software Quick renderer) for a whole test
// program, whatever QT_QPA_PLATFORM says. Register it once per program:
//   const auto* const env = ::testing::AddGlobalTestEnvironment(new XApplication("name"));
class XApplication : public ::testing::Environment {
 public:
  explicit XApplication(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    server_ = std::make_unique<XvfbServer>();
    display = server_->display();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    args_ = {name_, "-platform", "xcb", "-display", display};
    for (auto& a : args_) argv_.push_back(a.data());
    argc_ = static_cast<int>(argv_.size());
    app_ = std::make_unique<QGuiApplication>(argc_, argv_.data());
  }
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

  // ":N" once set up; empty when the server did not come up.
  static inline std::string display;

 private:
  std::string name_;
  std::unique_ptr<XvfbServer> server_;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  int argc_ = 0;
  std::unique_ptr<QGuiApplication> app_;
};

}  // namespace parlune::testing
