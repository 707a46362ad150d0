#pragma once

#include <cstdint>

// The text normalizer as a table of plain C functions, so that a caller can swap the library for a
// fake. Strings go in as NUL-terminated UTF-8 and are read during the call only. Every non-null
// `char*` returned belongs to the caller and must be handed to `releaseString` exactly once; null
// means the call failed (no input, bytes that are not UTF-8, no memory).
extern "C" {

typedef struct PlatformTextNormalizerLibrary {
  // Spoken to written, the input taken as one expression.
  char* (*normalize)(const char* input);
  // Spoken to written over a sentence; spans of at most 16 words are rewritten as one expression.
  char* (*normalizeSentence)(const char* input);
  // As normalizeSentence with a span limit (0 means 16). Two switches pick other readings, both
  // off (0) giving the plain sentence call's: spoken symbols kept as words, and numbers below ten
  // written as digits too.
  char* (*normalizeSentenceWithOptions)(const char* input, int32_t keepSymbolWords, uint32_t maxSpanTokens,
                                        int32_t digitsBelowTen);
  // Written to spoken.
  char* (*tnNormalize)(const char* input);
  char* (*tnNormalizeSentence)(const char* input);
  void (*releaseString)(char* string);
  // The process-wide user rules (spoken phrase → written text), applied by every later
  // spoken-to-written call; safe to change while other threads normalize.
  void (*addRule)(const char* spoken, const char* written);
  int32_t (*removeRule)(const char* spoken);
  void (*clearRules)(void);
  uint32_t (*ruleCount)(void);
  // Owned by the library; never released.
  const char* (*version)(void);
} PlatformTextNormalizerLibrary;

// Our own English normalizer.
const PlatformTextNormalizerLibrary* platformEnglishTextNormalizer(void);

}  // extern "C"
