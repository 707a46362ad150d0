#include "Parlune/HUD/QtCuePlayer.hpp"

#include <QFile>
#include <QPointer>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <vector>

namespace parlune {

namespace {

// What the main thread asks of one sound, run in order on the audio thread.
struct Command {
  enum class Kind { stop, volume, play, release };
  Kind kind;
  float volume = 0;
};

// One sound's half on the audio thread. The effect is made there and lives there.
struct EffectState {
  std::mutex mutex;
  std::vector<Command> commands;  // waiting for the audio thread
  QPointer<QSoundEffect> effect;
  std::atomic<bool> playing{false};

  void run() {
    std::vector<Command> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(commands);
    }
    for (const Command& c : batch) {
      if (!effect) return;
      switch (c.kind) {
        case Command::Kind::stop: effect->stop(); break;
        case Command::Kind::volume: effect->setVolume(c.volume); break;
        case Command::Kind::play: effect->play(); break;
        case Command::Kind::release: delete effect.data(); return;
      }
    }
  }
};

// The main thread only queues commands: one post wakes the audio thread for every command
// queued before it runs.
class EffectSound final : public CueSound {
 public:
  EffectSound(QObject* audio, const QUrl& source) : audio_(audio), state_(std::make_shared<EffectState>()) {
    QMetaObject::invokeMethod(audio_, [audio = audio_, state = state_, source] {
      auto* effect = new QSoundEffect(audio);
      QObject::connect(effect, &QSoundEffect::playingChanged, effect,
                       [state, effect] { state->playing = effect->isPlaying(); });
      effect->setSource(source);
      state->effect = effect;
    }, Qt::QueuedConnection);
  }
  ~EffectSound() override { send({Command::Kind::release}); }

  bool isPlaying() const override { return state_->playing; }
  void stop() override {
    state_->playing = false;
    send({Command::Kind::stop});
  }
  void setVolume(double volume) override { send({Command::Kind::volume, float(volume)}); }
  void play() override {
    state_->playing = true;
    send({Command::Kind::play});
  }

 private:
  void send(Command command) {
    bool wake = false;
    {
      std::lock_guard lock(state_->mutex);
      wake = state_->commands.empty();
      state_->commands.push_back(command);
    }
    if (wake) QMetaObject::invokeMethod(audio_, [state = state_] { state->run(); }, Qt::QueuedConnection);
  }

  QObject* audio_;
  std::shared_ptr<EffectState> state_;
};

}  // namespace

// Starting a sound-server stream takes a millisecond or more, longer than the main thread may
// wait when a dictation starts, so the effects play on a thread of their own.
struct QtCuePlayer::AudioThread {
  QThread thread;
  QObject* context = new QObject;  // owns the effects; lives on the thread

  AudioThread() {
    thread.setObjectName(QStringLiteral("com.parlune.app.cues"));
    context->moveToThread(&thread);
    thread.start();
  }
  ~AudioThread() {
    // The context, and with it every effect, is deleted on its own thread while that thread runs
    // (a deleteLater posted just before quit() can be dropped when the loop ends first). Where no
    // event loop took the call, it goes once the thread has finished.
    QPointer<QObject> alive(context);
    QMetaObject::invokeMethod(context, [c = context] { delete c; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    delete alive.data();
  }
};

QtCuePlayer::QtCuePlayer() : audio_(std::make_unique<AudioThread>()) {}

QtCuePlayer::~QtCuePlayer() = default;

std::string QtCuePlayer::resourcePath(const CueSoundSource& source) {
  const std::string folder = source.kind == CueSoundSource::Kind::system ? "system/" : "";
  return ":/parlune/sounds/" + folder + source.name + ".wav";
}

std::unique_ptr<CueSound> QtCuePlayer::load(const CueSoundSource& source) {
  const QString path = QString::fromStdString(resourcePath(source));
  if (!QFile::exists(path)) return nullptr;
  return std::make_unique<EffectSound>(audio_->context, QUrl(QStringLiteral("qrc") + path));
}

}  // namespace parlune
