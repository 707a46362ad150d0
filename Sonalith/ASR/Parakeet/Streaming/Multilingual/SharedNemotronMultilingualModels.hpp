#pragma once

#include <memory>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"

namespace sonalith {

// One model folder loaded once for several recognizers (StreamingNemotronMultilingualAsrManager::
// preloadShared). Holds no stream state; copies share the models, which stay alive while any
// copy or recognizer holds them.
struct SharedNemotronMultilingualModels {
  std::shared_ptr<const platform::Model> encoder;
  std::shared_ptr<const platform::Model> decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
      jointNoEncProjBatched;
  bool encoderIsStateful = false;
  NemotronMultilingualStreamingConfig config;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  // Never run by itself: each recognizer copies it, sharing its tables and plan, so streams
  // compute their mels in parallel.
  std::shared_ptr<const NemotronMelExtractor> melExtractor;
  platform::ModelConfiguration mlConfiguration;
};

}  // namespace sonalith
