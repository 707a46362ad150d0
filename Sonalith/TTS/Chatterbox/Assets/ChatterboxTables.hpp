#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Sonalith/TTS/Chatterbox/Assets/SafetensorsFile.hpp"

namespace sonalith {

// The embedding tables of the multilingual language model ("tables/tables.safetensors").
struct ChatterboxTables {
  using Table = ChatterboxTable;

  // One speaker ("tables/voice-default.safetensors"), shared by both engines.
  struct Voice {
    Table condEmb;                      // conditioning rows that open the prefill window
    std::vector<int32_t> promptTokens;  // speech tokens of the reference utterance
    Table promptFeat;                   // its mel frames, 80 columns, two per prompt token
    std::vector<float> embedding;       // speaker embedding, 192 values
  };

  // The Nano engine's two tables.
  struct Nano {
    Table textEmb;
    Table speechEmb;
  };

  Table textEmb;
  Table speechEmb;
  Table textPos;
  Table speechPos;

  static ChatterboxTables load(const std::filesystem::path& tablesURL);
  static Voice loadVoice(const std::filesystem::path& voiceURL);
  // The multilingual dimension checks, tables first ("tables dimensions mismatch", then
  // "voice dimensions mismatch").
  static void validate(const ChatterboxTables& tables, const Voice& voice);
};

}  // namespace sonalith
