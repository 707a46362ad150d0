#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <vector>

namespace parlune {

class DictationController;
class Formatters;

// The card of what still blocks dictation: the two grants, the speech model, a running hotkey
// and an input device, each ticked off or with its fix beside it. Its conditions are those of
// the controller's `canDictate`; nothing is stored, every read follows the controller. Main
// thread; the controller and the formatters must outlive it.
class SetupChecklist final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  // One map per row: id, title, done, trailing (see Trailing, by name).
  Q_PROPERTY(QVariantList items READ itemList NOTIFY changed)
  // The speech model's status: "idle", "downloading", "loading", "ready" or "failed".
  Q_PROPERTY(QString modelState READ modelState NOTIFY changed)
  Q_PROPERTY(QString downloadTitle READ downloadTitle CONSTANT)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(QString percent READ percent NOTIFY changed)
  Q_PROPERTY(QString failure READ failure NOTIFY changed)

 public:
  // What stands at the right end of a row.
  enum class Trailing { allowed, allowMicrophone, allowAccessibility, modelStatus, reinstallHotkey, nothing };
  struct Item {
    QString id;
    QString title;
    bool done = false;
    Trailing trailing = Trailing::nothing;
    bool operator==(const Item&) const = default;
  };

  static QString headline(int open);
  static const char* trailingName(Trailing trailing);

  SetupChecklist(DictationController& controller, const Formatters& formatters, QObject* parent = nullptr);

  // The page shows the card only while dictation is not possible.
  bool shown() const;
  std::vector<Item> items() const;
  QString headline() const;
  QVariantList itemList() const;
  QString modelState() const;
  QString downloadTitle() const;
  double progress() const;
  QString percent() const;
  QString failure() const;

  Q_INVOKABLE void allowMicrophone();
  Q_INVOKABLE void allowAccessibility();
  // The hotkey row's "Open…": the grant reads true already, so the keyboard tap is installed
  // again; the row goes once it runs.
  Q_INVOKABLE void reinstallHotkey();
  Q_INVOKABLE void prepareModel();

 signals:
  void changed();

 private:
  DictationController& controller_;
  const Formatters& formatters_;
};

}  // namespace parlune
