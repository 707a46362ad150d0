/*
 * Adapts Qt's CLIPBOARD-mode clipboard to the Clipboard interface and keeps its own change
 * counter. The counter rises on each Qt changed signal for that mode. Every write goes through
 * changeContents, which adds one only when no signal arrived during the write, so each write of
 * ours counts exactly once. items() reports the current mime data as a single item with one
 * representation per format.
 */
#include "Platform/Desktop/QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform {

QtClipboard::QtClipboard(QObject* parent) : QObject(parent) {
  connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
    // Changes to the selection mode (the X PRIMARY selection) do not count.
    if (mode == QClipboard::Clipboard) ++changeCount_;
  });
}

// Our own writes must count at once, whether or not the platform reports them to us.
template <typename Write>
void QtClipboard::changeContents(Write write) {
  const auto before = changeCount_;
  write(QGuiApplication::clipboard());
  // If Qt signalled during the write, the counter already moved from 4 to 5 and is not raised to
  // 6.
  if (changeCount_ == before) ++changeCount_;
}

std::vector<ClipboardItem> QtClipboard::items() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (!data) return {};
  ClipboardItem item;
  for (const QString& format : data->formats()) {
    if (!data->hasFormat(format)) continue;
    QByteArray bytes = data->data(format);
    item.representations.emplace_back(format.toStdString(), std::string(bytes.constData(), bytes.size()));
  }
  // Data with no readable format yields an empty list, never an item with no representations.
  if (item.representations.empty()) return {};
  return {std::move(item)};
}

void QtClipboard::clearContents() {
  changeContents([](QClipboard* clipboard) { clipboard->clear(QClipboard::Clipboard); });
}

void QtClipboard::setString(const std::string& text) {
  changeContents([&](QClipboard* clipboard) {
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
  });
}

void QtClipboard::writeItems(const std::vector<ClipboardItem>& items) {
  changeContents([&](QClipboard* clipboard) {
    // An empty list clears the clipboard, which still counts as one change.
    if (items.empty()) {
      clipboard->clear(QClipboard::Clipboard);
      return;
    }
    auto* data = new QMimeData;
    // Only the first item's representations are written; further items are dropped.
    for (const auto& [type, bytes] : items.front().representations)
      data->setData(QString::fromStdString(type), QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    clipboard->setMimeData(data, QClipboard::Clipboard);  // the clipboard takes ownership
  });
}

}  // namespace platform
