/*
 * All Qt audio work runs on a dedicated QThread through a Worker object. The public calls post
 * blocking jobs to it and wait, so start reports failures to its caller directly. The worker opens
 * a QAudioSource on the chosen or the default input, collects the bytes it reads and cuts them
 * into buffers of framesPerBuffer frames for deliver, which calls the tap under the engine mutex.
 * Input list changes, seen by signal or by a 250 ms poll, and an error stop of the source reach
 * notifyConfigurationChange, which runs the handler under the same mutex.
 */
#include "Platform/Audio/QtAudioCaptureEngine.hpp"

#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

#include <cstring>

#include "Platform/Audio/QtAudioDevices.hpp"

namespace platform {

// Lives on the engine's thread: owns the audio source and cuts what it reads into tap buffers.
class QtAudioCaptureEngine::Worker : public QObject {
 public:
  explicit Worker(QtAudioCaptureEngine& engine) : engine_(engine) {}

  // Runs on the worker's thread; returns the failure text, empty on success.
  QString start(std::optional<QAudioDevice> selected, uint32_t framesPerBuffer) {
    // This decides what counts as a change later: a chosen device must stay present, while a
    // default one must stay the default.
    chosen_ = selected.has_value();
    device_ = selected ? *selected : QMediaDevices::defaultAudioInput();
    if (device_.isNull()) return QStringLiteral("No audio input device");
    QAudioFormat format = device_.preferredFormat();
    // Float is tried first and Int16 second, the two sample formats mapped below; the rate and
    // channel count stay those the device prefers.
    format.setSampleFormat(QAudioFormat::Float);
    if (!device_.isFormatSupported(format)) format.setSampleFormat(QAudioFormat::Int16);
    const auto ours = sonalith::AudioFormat::make(
        format.sampleFormat() == QAudioFormat::Float ? sonalith::SampleFormat::float32 : sonalith::SampleFormat::int16,
        format.sampleRate(), static_cast<uint32_t>(format.channelCount()), true);
    if (!ours) return QStringLiteral("Unusable input format");
    format_ = *ours;
    framesPerBuffer_ = framesPerBuffer;
    // For example, 8 bytes for stereo float.
    bytesPerFrame_ = format.bytesPerFrame();

    media_ = new QMediaDevices(this);
    connect(media_, &QMediaDevices::audioInputsChanged, this, [this] { inputsChanged(); });
    // Qt 6.4 misses some source changes (a removed source goes unreported): look as well.
    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, [this] { inputsChanged(); });
    poll_->start(250);
    source_ = new QAudioSource(device_, format, this);
    // Room for about half a second: a capture thread held up on a loaded machine must not make
    // the sound server drop audio. Data still comes as soon as each period is filled.
    source_->setBufferSize(static_cast<qsizetype>(format.sampleRate() / 2) * bytesPerFrame_);
    connect(source_, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
      // Only a stop with an error is reported; stop() disconnects first, so a deliberate stop is
      // not reported.
      if (state == QAudio::StoppedState && source_ && source_->error() != QAudio::NoError) engine_.notifyConfigurationChange();
    });
    io_ = source_->start();
    if (!io_ || source_->error() != QAudio::NoError) {
      const QString reason = QStringLiteral("Audio input could not start (error %1)").arg(int(source_->error()));
      // Tears down the source, watchers and timer, so a failed start leaves the worker as before.
      stop();
      return reason;
    }
    connect(io_, &QIODevice::readyRead, this, [this] { read(); });
    return {};
  }

  void stop() {
    if (source_) {
      // Disconnecting before stopping keeps stateChanged from reporting this stop.
      source_->disconnect(this);
      source_->stop();
      delete source_;
      source_ = nullptr;
      io_ = nullptr;
    }
    delete media_;
    media_ = nullptr;
    delete poll_;
    poll_ = nullptr;
    // Cleared, so a later start can report again and begins with no partial bytes.
    reported_ = false;
    pending_.clear();
  }

 private:
  void read() {
    if (!io_) return;
    // Bytes short of a full buffer stay in pending_ until the next read.
    pending_.append(io_->readAll());
    const qsizetype bufferBytes = static_cast<qsizetype>(framesPerBuffer_) * bytesPerFrame_;
    qsizetype offset = 0;
    // For example, 1024 mono float frames make 4096 bytes; 10000 pending bytes give two buffers
    // and keep 1808.
    while (pending_.size() - offset >= bufferBytes) {
      auto buffer = sonalith::PcmBuffer::make(format_, framesPerBuffer_);
      if (!buffer) break;
      buffer->setFrameLength(framesPerBuffer_);
      const size_t samples = size_t(framesPerBuffer_) * format_.channelCount;
      if (format_.sampleFormat == sonalith::SampleFormat::float32)
        std::memcpy(buffer->interleavedFloatData(), pending_.constData() + offset, samples * sizeof(float));
      else
        std::memcpy(buffer->int16Data(), pending_.constData() + offset, samples * sizeof(int16_t));
      offset += bufferBytes;
      engine_.deliver(*buffer);
    }
    // Consumed bytes are removed once after the loop, not once per buffer.
    pending_.remove(0, offset);
  }

  void inputsChanged() {
    // After one report the poll and the signal stay silent.
    if (reported_) return;
    bool changed;
    if (chosen_) {
      bool present = false;
      // Devices are matched by their Qt id.
      for (const auto& d : QMediaDevices::audioInputs()) present = present || d.id() == device_.id();
      changed = !present;
    } else {
      changed = QMediaDevices::defaultAudioInput().id() != device_.id();
    }
    // One report per engine: the owner replaces the engine after it.
    if (changed) {
      reported_ = true;
      engine_.notifyConfigurationChange();
    }
  }

  QtAudioCaptureEngine& engine_;
  QAudioDevice device_;
  bool chosen_ = false;
  sonalith::AudioFormat format_;
  uint32_t framesPerBuffer_ = 1024;
  int bytesPerFrame_ = 0;
  QMediaDevices* media_ = nullptr;
  QTimer* poll_ = nullptr;
  bool reported_ = false;
  QAudioSource* source_ = nullptr;
  QIODevice* io_ = nullptr;
  QByteArray pending_;
};

QtAudioCaptureEngine::QtAudioCaptureEngine() {
  thread_.setObjectName(QStringLiteral("parlune.capture"));
  // The thread runs before the worker moves onto it, so posted jobs can run at once.
  thread_.start(QThread::TimeCriticalPriority);
  worker_ = new Worker(*this);
  // From here the worker's slots, timer and child objects live on thread_.
  worker_->moveToThread(&thread_);
}

QtAudioCaptureEngine::~QtAudioCaptureEngine() {
  // Clearing the handler first means neither stop nor a late signal can call back into an owner
  // that is going away.
  setConfigurationChangeHandler({});
  stop();
  // The worker is deleted on its own thread before that thread quits and is joined.
  QMetaObject::invokeMethod(worker_, [w = worker_] { delete w; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

int32_t QtAudioCaptureEngine::selectInputDevice(uint32_t device) {
  auto found = QtAudioDevices::input(device);
  // deviceNotFound leaves the earlier choice in place.
  if (!found) return deviceNotFound;
  selected_ = *found;
  return 0;
}

void QtAudioCaptureEngine::installTap(uint32_t framesPerBuffer, Tap tap) {
  std::lock_guard lock(mutex_);
  framesPerBuffer_ = framesPerBuffer == 0 ? 1024 : framesPerBuffer;
  tap_ = std::move(tap);
}

void QtAudioCaptureEngine::removeTap() {
  std::lock_guard lock(mutex_);
  tap_ = nullptr;
}

void QtAudioCaptureEngine::start() {
  QString failure;
  const auto selected = selected_;
  const uint32_t frames = framesPerBuffer_;
  // Capturing by reference is sound because the call blocks until the worker returns.
  QMetaObject::invokeMethod(
      worker_, [&] { failure = worker_->start(selected, frames); }, Qt::BlockingQueuedConnection);
  if (!failure.isEmpty()) throw AudioEngineError(failure.toStdString());
}

void QtAudioCaptureEngine::stop() {
  // Safe to repeat, because Worker::stop skips what is already gone.
  QMetaObject::invokeMethod(worker_, [this] { worker_->stop(); }, Qt::BlockingQueuedConnection);
}

void QtAudioCaptureEngine::setConfigurationChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(handler);
}

void QtAudioCaptureEngine::deliver(const sonalith::PcmBuffer& buffer) {
  std::lock_guard lock(mutex_);
  // Runs on the capture thread under the mutex, so after removeTap returns no buffer reaches the
  // old tap.
  if (tap_) tap_(buffer);
}

void QtAudioCaptureEngine::notifyConfigurationChange() {
  std::lock_guard lock(mutex_);
  // The same mutex as setConfigurationChangeHandler, so once a new handler is set the old one is
  // never called again.
  if (onChange_) onChange_();
}

}  // namespace platform
