/*
 * Exposes Formatters to QML: each invokable forwards to an owned Formatters and converts its UTF-8
 * result to QString, with no handling of the exceptions those calls throw.
 */
#include "Parlune/Shared/UI/QmlFormatters.hpp"

namespace parlune {

QmlFormatters::QmlFormatters(QObject* parent) : QmlFormatters(Formatters::Options{}, parent) {}

QmlFormatters::QmlFormatters(Formatters::Options options, QObject* parent)
    : QObject(parent), formatters_(std::make_unique<Formatters>(std::move(options))) {}

QmlFormatters::~QmlFormatters() = default;

QString QmlFormatters::byteCount(qint64 bytes) const { return QString::fromStdString(formatters_->byteCount(bytes)); }

QString QmlFormatters::integer(qint64 value) const { return QString::fromStdString(formatters_->integer(value)); }

QString QmlFormatters::oneDecimal(double value) const {
  return QString::fromStdString(formatters_->oneDecimal(value));
}

QString QmlFormatters::relativeDate(const QDateTime& date) const {
  // An invalid QDateTime gives an empty string instead of a date measured against the epoch.
  if (!date.isValid()) return {};
  // toMSecsSinceEpoch counts from the epoch in UTC, so the time_point does not depend on date's
  // time spec.
  const std::chrono::system_clock::time_point point{std::chrono::milliseconds(date.toMSecsSinceEpoch())};
  return QString::fromStdString(formatters_->relativeDate(point));
}

QString QmlFormatters::percent(double fraction) const { return QString::fromStdString(Formatters::percent(fraction)); }

}  // namespace parlune
