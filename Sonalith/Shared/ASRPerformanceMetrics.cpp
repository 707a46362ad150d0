/*
 * Turns recorded timing, speed and memory figures into a multi-line report, and converts them to
 * JSON and back. The conversion uses the to_json/from_json pair that nlohmann's library finds by
 * argument-dependent lookup.
 */
#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace sonalith {

namespace {
// snprintf writes into a 64-byte buffer and truncates any longer output.
std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}
}  // namespace

// Times get three decimals, while speed, memory and GPU use one; a missing GPU figure prints N/A.
std::string ASRPerformanceMetrics::summary() const {
  return "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime) + "s\n- Encoder: " +
         format("%.3f", encoderTime) + "s\n- Decoder: " + format("%.3f", decoderTime) + "s\n- Total: " +
         format("%.3f", totalProcessingTime) + "s\n- RTFx: " + format("%.1f", rtfx) + "x real-time\n- Peak Memory: " +
         format("%.1f", peakMemoryMB) + " MB\n- GPU Utilization: " +
         (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m) {
  j = nlohmann::json{{"preprocessorTime", m.preprocessorTime},
                     {"encoderTime", m.encoderTime},
                     {"decoderTime", m.decoderTime},
                     {"totalProcessingTime", m.totalProcessingTime},
                     {"rtfx", m.rtfx},
                     {"peakMemoryMB", m.peakMemoryMB}};
  // The key is left out when no GPU figure is set.
  if (m.gpuUtilization) j["gpuUtilization"] = *m.gpuUtilization;
}

// at() throws for any missing required key. The reset stops a reused struct from keeping an old
// GPU value, and an absent or null key both leave the GPU figure empty.
void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m) {
  m.preprocessorTime = j.at("preprocessorTime").get<double>();
  m.encoderTime = j.at("encoderTime").get<double>();
  m.decoderTime = j.at("decoderTime").get<double>();
  m.totalProcessingTime = j.at("totalProcessingTime").get<double>();
  m.rtfx = j.at("rtfx").get<float>();
  m.peakMemoryMB = j.at("peakMemoryMB").get<float>();
  m.gpuUtilization.reset();
  if (auto it = j.find("gpuUtilization"); it != j.end() && !it->is_null()) m.gpuUtilization = it->get<float>();
}

}  // namespace sonalith
