/*
 * Runs capture on the CaptureSession's queue and brings results back to the main thread. start,
 * stop and cancel each queue work on the session and post their completion back through
 * postToMain. Capture events from the sink come back the same way, and deliver routes them to
 * onLevel, onFirstAudio or onInterrupted. Each post carries alive_, so work posted once the
 * recorder is gone is dropped.
 */
#include "Parlune/Audio/AudioRecorder.hpp"

#include "Parlune/Shared/Background.hpp"

namespace parlune {

AudioRecorder::AudioRecorder(std::shared_ptr<platform::AudioCaptureEngineFactory> engines,
                             platform::AudioDeviceSystem& devices)
    : session_(std::make_unique<CaptureSession>(std::move(engines), devices)) {
  std::weak_ptr<char> alive = alive_;
  // The sink is installed through run, as session work.
  session_->run([this, alive] {
    // Each event is its own main-thread call; capture never waits for the main thread.
    session_->setSink([this, alive](const CaptureEvent& event) { postToMain(alive, [this, event] { deliver(event); }); });
  });
}

AudioRecorder::~AudioRecorder() {
  // Let queued work finish while everything it touches is still whole; what it posts back to
  // the main thread is dropped with `alive_`.
  session_->run([] {});
}

void AudioRecorder::onMain(std::function<void()> work) { postToMain(alive_, std::move(work)); }

void AudioRecorder::start(std::optional<uint32_t> deviceID, int chunkSize, StartCompletion done) {
  // The stream is made here so the caller receives it in done even when start throws.
  auto [producer, stream] = ChunkProducer::make();
  session_->queue().async([this, deviceID, chunkSize, producer, stream, done = std::move(done)]() mutable {
    std::exception_ptr error;
    try {
      session_->start(deviceID, producer, chunkSize);
    } catch (...) {
      // Ending the stream on failure lets a reader of the returned stream see the end instead of
      // blocking.
      producer.finish();
      error = std::current_exception();
    }
    // done gets the stream and the error together; after an error the stream is already finished.
    onMain([stream = std::move(stream), error, done = std::move(done)]() mutable {
      if (done) done(std::move(stream), error);
    });
  });
}

void AudioRecorder::stop(std::function<void(Recording)> done) {
  session_->queue().async([this, done = std::move(done)]() mutable {
    Recording recording{session_->stop()};
    onMain([recording = std::move(recording), done = std::move(done)]() mutable {
      if (done) done(std::move(recording));
    });
  });
}

void AudioRecorder::cancel(std::function<void()> done) {
  session_->queue().async([this, done = std::move(done)]() mutable {
    (void)session_->stop();
    onMain([done = std::move(done)] {
      if (done) done();
    });
  });
}

void AudioRecorder::deliver(const CaptureEvent& event) {
  switch (event.kind) {
    case CaptureEvent::Kind::level:
      if (onLevel) onLevel(event.level);
      break;
    case CaptureEvent::Kind::firstAudio:
      if (onFirstAudio) onFirstAudio();
      break;
    case CaptureEvent::Kind::interrupted:
      if (onInterrupted) onInterrupted();
      break;
  }
}

}  // namespace parlune
