/*
 * Opens a model folder's safetensors weights: either a single model.safetensors, or an index whose
 * weight_map names a shard file for each tensor. It builds a map from tensor name to TensorRef
 * pointing into the opened files. Every index entry is checked before any shard is opened, and the
 * number of distinct shards is capped. Once the shards are open, each tensor must appear in the
 * shard the index names and every indexed tensor must be found. The stop token is checked before
 * each file is opened.
 */
#include "Platform/LanguageModel/WeightSet.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Base/InputFile.hpp"
#include "Base/StrictJson.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace platform::lm {

using Code = LanguageModelError::Code;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "model.safetensors.index.json";
constexpr const char* kSingleName = "model.safetensors";

[[noreturn]] void failIndex(const std::string& what) {
  throw LanguageModelError(Code::invalidWeights, std::string(kIndexName) + ": " + what);
}

// Keeps error messages bounded: a name longer than 200 bytes is cut to its first 200 and marked
// with an ellipsis.
std::string shortened(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "…" : s; }

// A name the index may use: one plain file right inside the folder.
bool isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// A shard the index names must be a file of the folder itself: a link may point elsewhere in the
// folder, never out of it.
bool staysInFolder(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  // Only links need resolving; a non-link entry of `folder / name` already sits in the folder.
  if (!fs::is_symlink(fs::symlink_status(file, ec))) return true;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return false;
  // The folder's resolved path must be a whole prefix of the target's, with at least one more
  // component. For root /m, /m/a.bin passes; /mx/a.bin differs at the second component and fails,
  // and a link to /m itself fails too.
  const auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return r == root.end() && t != target.end();
}

void checkStop(const std::stop_token& stop) {
  // Cancellation carries an empty message.
  if (stop.stop_requested()) throw LanguageModelError(Code::cancelled, "");
}

}  // namespace

std::shared_ptr<WeightSet> WeightSet::open(const fs::path& folder, std::stop_token stop, const WeightSetLimits& limits) {
  auto set = std::make_shared<WeightSet>();
  std::string indexText;
  using files::FileProblem;
  // Reading the index comes first; only a missing index falls back to the single file.
  const FileProblem indexRead = files::readSmallFile(folder / kIndexName, limits.maxIndexBytes, indexText);
  if (indexRead == FileProblem::tooLarge) failIndex("larger than the limit");
  if (indexRead == FileProblem::notRegular)
    throw LanguageModelError(Code::unreadableFile, std::string(kIndexName) + " " + files::describe(indexRead));
  if (indexRead == FileProblem::unreadable)
    throw LanguageModelError(Code::unreadableFile, std::string(kIndexName));

  // Without an index there are no cross-checks: every tensor of model.safetensors is taken as it
  // stands.
  if (indexRead == FileProblem::missing) {
    std::error_code ec;
    if (!fs::exists(folder / kSingleName, ec))
      throw LanguageModelError(Code::modelNotFound, std::string("no ") + kSingleName + " or " + kIndexName);
    checkStop(stop);
    auto file = SafetensorsFile::open(folder / kSingleName, kSingleName, limits.file);
    // The TensorRefs point into the file object, which files_ then owns, so they stay valid for
    // the set's lifetime.
    for (const auto& [name, info] : file->tensors()) set->tensors_.emplace(name, TensorRef{&info, file.get()});
    set->files_.push_back(std::move(file));
    return set;
  }

  nlohmann::json index;
  std::string problem;
  // The strict parse rejects a tensor named twice, which would otherwise quietly keep the last
  // file.
  if (!files::parseStrictJson(indexText, index, problem)) failIndex(problem);
  if (!index.is_object()) failIndex("not a JSON object");
  auto map = index.find("weight_map");
  if (map == index.end() || !map->is_object()) failIndex("no weight_map object");

  // Tensor → file as the index tells it; each file opened once.
  std::map<std::string, std::string> wanted;
  std::map<std::string, std::shared_ptr<SafetensorsFile>> shards;
  for (auto it = map->begin(); it != map->end(); ++it) {
    if (!it->is_string()) failIndex("weight_map entry of " + shortened(it.key()) + " is not a file name");
    const std::string file = it->get<std::string>();
    if (!isPlainFileName(file))
      failIndex("tensor " + shortened(it.key()) + " names \"" + shortened(file) + "\", not a file of the folder");
    wanted.emplace(it.key(), file);
    if (!shards.count(file)) {
      // Checked only when a new file name appears, so the limit counts distinct shards: with 1024
      // allowed, the 1025th distinct name fails.
      if (shards.size() >= limits.maxShards) failIndex("names too many files");
      std::error_code ec;
      auto status = fs::status(folder / file, ec);
      if (ec || !fs::exists(status)) failIndex("names " + file + ", which is missing");
      if (!fs::is_regular_file(status)) failIndex("names " + file + ", which is not a regular file");
      if (!staysInFolder(folder, folder / file)) failIndex("names " + file + ", a link that leads out of the model folder");
      // A null placeholder, so every entry is validated before any shard is opened.
      shards.emplace(file, nullptr);
    }
  }
  // Shards open in the map's sorted file-name order.
  for (auto& [file, ptr] : shards) {
    checkStop(stop);
    ptr = SafetensorsFile::open(folder / file, file, limits.file);
  }
  // Every tensor in exactly one shard, and in the one the index names.
  for (const auto& [file, shard] : shards) {
    for (const auto& [name, info] : shard->tensors()) {
      auto w = wanted.find(name);
      if (w == wanted.end())
        throw LanguageModelError(Code::invalidWeights,
                                 file + ": tensor " + shortened(name) + " is not in " + kIndexName);
      // A tensor stored in two shards fails here for whichever shard the index does not name.
      if (w->second != file)
        throw LanguageModelError(Code::invalidWeights, file + ": tensor " + shortened(name) + " belongs to " +
                                                           w->second + " according to " + kIndexName);
      set->tensors_.emplace(name, TensorRef{&info, shard.get()});
    }
  }
  // Catches tensors the index names but no shard holds.
  for (const auto& [name, file] : wanted)
    if (!set->tensors_.count(name))
      throw LanguageModelError(Code::invalidWeights, file + ": tensor " + shortened(name) + " named by " +
                                                         kIndexName + " is missing");
  // The shards move into files_ only after every check passes; on a throw they are released with
  // the local map.
  for (auto& [file, shard] : shards) set->files_.push_back(std::move(shard));
  return set;
}

const TensorRef* WeightSet::find(const std::string& name) const {
  auto it = tensors_.find(name);
  // The pointer stays valid as long as the set, since tensors_ is not changed after open.
  return it == tensors_.end() ? nullptr : &it->second;
}

std::uint64_t WeightSet::totalFileBytes() const {
  std::uint64_t total = 0;
  // The sum of the sizes of the open files, once per shard however many tensors it holds.
  for (const auto& f : files_) total += f->fileSize();
  return total;
}

}  // namespace platform::lm
