/*
 * Returns the fixed file sets of the two voice-activity models, each built once into a
 * function-local static and returned by reference.
 */
#include "Sonalith/Catalog/ModelNamesVoiceActivity.hpp"

namespace sonalith {
namespace ModelNames {

using namespace detail;

namespace VAD {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({sileroVadFile});
  return set;
}
}  // namespace VAD

namespace FsmnVad {
const ModelNameSet& requiredModels() {
  static const ModelNameSet set = makeSet({preprocessorFile, scorerFile});
  return set;
}
}  // namespace FsmnVad

}  // namespace ModelNames
}  // namespace sonalith
