#pragma once

#include <QFile>

#include <filesystem>
#include <vector>

#include "Parlune/HUD/QtCuePlayer.hpp"
#include "Base/AudioFile.hpp"
#include "tests/support/Files.hpp"

namespace parlune::testing {

// Copies a bundled cue sound out of the resources into `folder`; empty when it is not there.
inline std::filesystem::path copyCueResource(const CueSoundSource& source, const std::filesystem::path& folder) {
  QFile resource(QString::fromStdString(QtCuePlayer::resourcePath(source)));
  if (!resource.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = resource.readAll();
  const auto file = folder / (source.name + ".wav");
  writeFile(file, std::string_view(bytes.constData(), size_t(bytes.size())));
  return file;
}

// The first channel of an audio file, read through the speech library.
inline std::vector<float> readFirstChannel(sonalith::AudioFile& audio) {
  auto buffer = sonalith::PcmBuffer::make(audio.processingFormat(), 4096);
  std::vector<float> out;
  while (true) {
    audio.read(*buffer, 4096);
    if (buffer->frameLength() == 0) break;
    const float* data = buffer->floatChannelData(0);
    out.insert(out.end(), data, data + buffer->frameLength());
  }
  return out;
}

}  // namespace parlune::testing
