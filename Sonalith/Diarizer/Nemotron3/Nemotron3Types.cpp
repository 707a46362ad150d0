/*
 * Builds the streaming state's buffers at their full configured size, all zeros, so rows are later
 * written in place while the length fields track how many are valid.
 */
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Types.hpp"

namespace sonalith {

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config) {
  // Checked first, so no array is allocated for a configuration whose sizes the config reports as
  // a problem.
  if (const auto problem = config.sizeProblem()) throw Nemotron3Error::invalidState(*problem);
  const auto S = static_cast<size_t>(Nemotron3Config::numSpeakers);
  const auto D = static_cast<size_t>(Nemotron3Config::preEncoderDims);
  spkcache.assign(static_cast<size_t>(config.spkcacheLen) * D, 0.0f);
  spkcachePreds.assign(static_cast<size_t>(config.spkcacheLen) * S, 0.0f);
  fifo.assign(static_cast<size_t>(config.fifoLen) * D, 0.0f);
  fifoPreds.assign(static_cast<size_t>(config.fifoLen) * S, 0.0f);
}

}  // namespace sonalith
