#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace parlune {

class DictationController;
class Formatters;
class DictationModelRows;
class ModelRowPresenter;

// The Models tab: the speech and the cleanup model as guide-style rows that follow the speech
// model and the cleaner while the tab shows. Main thread; the controller must outlive it.
class ModelsSettingsPresenter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString introduction READ introduction CONSTANT)
  Q_PROPERTY(QObject* speechRow READ speechRow CONSTANT)
  Q_PROPERTY(QObject* cleanupRow READ cleanupRow CONSTANT)

 public:
  static constexpr const char* kIntroduction =
      "Parlune runs these models on this computer. Each downloads once and works offline after that.";
  static std::string cleanupDetail(const std::string& engineName);

  // Byte counts through `formatters` when given.
  explicit ModelsSettingsPresenter(DictationController& controller, QObject* parent = nullptr,
                                   const Formatters* formatters = nullptr);
  ~ModelsSettingsPresenter() override;

  QString introduction() const { return QString::fromUtf8(kIntroduction); }
  QObject* speechRow() const;
  QObject* cleanupRow() const;
  ModelRowPresenter& speechModelRow() const;
  ModelRowPresenter& cleanupModelRow() const;

  void refresh();

 private:
  DictationController& controller_;
  std::unique_ptr<DictationModelRows> rows_;
};

}  // namespace parlune
