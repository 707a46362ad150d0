/*
 * Wraps every compiled model bundle in a copy of a folder with a scripted model that forwards each
 * call to the real one and adds the time spent in its prediction to one shared counter. It also
 * streams audio through a feed so that only its final stretch is timed. The constructor loads each
 * real model, reads the bundle's manifest into a feature spec, deletes the bundle and creates a
 * scripted model at the same path.
 */
#pragma once

// For benchmarks that weigh their own work against the model calls.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// A copy of a model folder whose bundles time their ONNX predictions.
struct TimedModelFolder {
  TempDir dir;
  // Summed over the predictions of every bundle; atomic so callbacks running at the same time can
  // add to it.
  std::atomic<int64_t> nanoseconds{0};
  std::vector<std::unique_ptr<ScriptedModel>> models;

  explicit TimedModelFolder(const std::filesystem::path& source) {
    std::filesystem::copy(source, dir.path(), std::filesystem::copy_options::recursive);
    std::vector<std::filesystem::path> bundles;
    // Bundle paths are collected before any are deleted, because removing directories during a
    // recursive walk would disturb the iterator.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.is_directory() && e.path().extension() == ".mlmodelc") bundles.push_back(e.path());
    for (const auto& bundle : bundles) {
      // Loaded before remove_all deletes the files it reads; the shared_ptr captured by the
      // callback keeps it alive as long as the scripted model.
      std::shared_ptr<platform::Model> real = platform::Model::load(bundle);
      ScriptedModelSpec spec;
      std::ifstream manifest(bundle / "coremldata.bin");
      for (std::string line; std::getline(manifest, line);) {
        std::istringstream words(line);
        std::string direction, name, type, shape;
        words >> direction >> name >> type >> shape;
        // Manifest lines read "input|output name type shape"; any other line is skipped.
        if (direction != "input" && direction != "output") continue;
        ScriptedFeature f{name, *platform::dataTypeFromName(type), shape};
        (direction == "input" ? spec.inputs : spec.outputs).push_back(f);
      }
      std::filesystem::remove_all(bundle);
      models.push_back(std::make_unique<ScriptedModel>(bundle, spec, [this, real](const platform::ScriptedCall& c) {
        const auto input = features(c.inputs);
        const auto start = std::chrono::steady_clock::now();
        auto out = real->prediction(input);
        // Only the real prediction is timed; converting inputs and outputs stays outside the
        // measure.
        nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        ScriptedModel::Outputs arrays;
        for (const auto& [n, v] : out.dictionary())
          if (const auto* a = v.multiArrayValue()) arrays[n] = *a;
        return arrays;
      }));
    }
  }
};

struct LastMinute {
  double seconds = 0;
  int64_t chunks = 0;
};

// Hands `audio` (16 kHz mono) to `feed` in pieces of `buffer` samples; times and counts the
// chunks (`manager.processedChunks()`) of its last `timedSeconds` only.
template <class Manager>
LastMinute streamLastMinute(Manager& manager, const std::vector<float>& audio, double timedSeconds,
                            std::size_t buffer, const std::function<void()>& timedStart,
                            const std::function<void(const float*, std::size_t)>& feed) {
  using Clock = std::chrono::steady_clock;
  // Timing starts only if this offset falls exactly on a piece boundary: 90 s of audio, 60 s timed
  // and buffer 1600 give 1,440,000 − 960,000 = 480,000, which is piece 300.
  const std::size_t timedFrom = audio.size() - static_cast<std::size_t>(timedSeconds * 16000);
  LastMinute m;
  Clock::time_point start;
  int64_t chunksBefore = 0;
  for (std::size_t at = 0; at < audio.size(); at += buffer) {
    if (at == timedFrom) {
      timedStart();
      chunksBefore = manager.processedChunks();
      start = Clock::now();
    }
    // The last piece is shorter when the length is not a multiple of buffer.
    feed(audio.data() + at, std::min(buffer, audio.size() - at));
  }
  // Taken after the final feed returns, so it includes all work done inside feed.
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.chunks = manager.processedChunks() - chunksBefore;
  return m;
}

}  // namespace parlune::testing
