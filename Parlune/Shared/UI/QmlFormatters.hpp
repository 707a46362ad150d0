#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>

#include "Parlune/Shared/UI/Formatters.hpp"

namespace parlune {

// The formatters as views call them: `Format.byteCount(size)`, `Format.relativeDate(entry.date)`.
class QmlFormatters : public QObject {
  Q_OBJECT
 public:
  // The application's current locale, the system's zone and clock.
  explicit QmlFormatters(QObject* parent = nullptr);
  explicit QmlFormatters(Formatters::Options options, QObject* parent = nullptr);
  ~QmlFormatters() override;

  Q_INVOKABLE QString byteCount(qint64 bytes) const;
  Q_INVOKABLE QString integer(qint64 value) const;
  Q_INVOKABLE QString oneDecimal(double value) const;
  Q_INVOKABLE QString relativeDate(const QDateTime& date) const;
  Q_INVOKABLE QString percent(double fraction) const;

  const Formatters& formatters() const { return *formatters_; }

 private:
  std::unique_ptr<Formatters> formatters_;
};

}  // namespace parlune
