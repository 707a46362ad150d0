/*
 * Carries progress values from one emitter to a ProgressStream reader over a channel. A session
 * opens on first join with a 0.0 value and ends when the last participant leaves. It ends with
 * 1.0, or with the first error any participant reported, which next() rethrows after closing the
 * channel.
 */
#include "Sonalith/Shared/ProgressEmitter.hpp"

#include <algorithm>

namespace sonalith {

std::optional<double> ProgressStream::next() {
  auto item = channel_.pop();
  if (!item) return std::nullopt;
  if (item->error) {
    auto error = item->error;
    channel_.close();
    std::rethrow_exception(error);
  }
  return item->value;
}

std::shared_ptr<ProgressStream> ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (stream_) return stream_;
  stream_ = std::make_shared<ProgressStream>();
  isActive_ = true;
  // Each new session begins with 0.0, so a reader sees a value before any work reports.
  stream_->channel_.send({0.0, nullptr});
  return stream_;
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (isActive_ && stream_) stream_->channel_.send({std::clamp(progress, 0.0, 1.0), nullptr});
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (stream_) {
    stream_->channel_.send({1.0, nullptr});
    stream_->channel_.close();
  }
  stream_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (stream_) {
    stream_->channel_.send({0.0, error});
    stream_->channel_.close();
  }
  stream_.reset();
  isActive_ = false;
}

std::shared_ptr<ProgressStream> ProgressEmitter::join() {
  // ensureSession takes the non-recursive mutex itself, so it must run before this lock is
  // acquired.
  auto stream = ensureSession();
  std::lock_guard lock(mutex_);
  ++participants_;
  return stream;
}

void ProgressEmitter::leave(std::exception_ptr error) {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    if (participants_ > 0) --participants_;
    if (error && !firstError_) firstError_ = error;
    // Only the last participant to leave ends the session. If any participant left with an error,
    // the first such error fails the session even when later ones succeed.
    if (participants_ > 0) return;
    failure = firstError_;
    firstError_ = nullptr;
  }
  // Both calls lock mutex_, so they run after the scope above has released it.
  if (failure) {
    failSession(failure);
  } else {
    finishSession();
  }
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

}  // namespace sonalith
