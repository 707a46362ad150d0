#pragma once

#include <QObject>

#include "Platform/Desktop/Clipboard.hpp"

namespace platform {

// The X CLIPBOARD selection through Qt. While we own it, this process serves its contents, so the
// application keeps one instance for its whole life.
class QtClipboard final : public QObject, public Clipboard {
  Q_OBJECT
 public:
  // Needs a QGuiApplication.
  explicit QtClipboard(QObject* parent = nullptr);

  std::int64_t changeCount() const override { return changeCount_; }
  std::vector<ClipboardItem> items() override;
  void clearContents() override;
  void setString(const std::string& text) override;
  void writeItems(const std::vector<ClipboardItem>& items) override;

 private:
  template <typename Write>
  void changeContents(Write write);

  std::int64_t changeCount_ = 0;
};

}  // namespace platform
