/*
 * Finds or fetches what Kokoro ANE synthesis needs under one model root: the caller's directory,
 * or the TTS cache's models subdirectory. `ensureModels` runs the legacy-bundle repair first, then
 * downloads the variant's repository only when a compiled bundle is missing. `ensureVoicePack`
 * fetches one packed voice file and, for variants without a voices subdirectory, falls back to
 * converting the JSON form. The shared G2P assets come from the kokoro repository, either as its
 * "g2p-only" variant or one bundle subdirectory at a time.
 */
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneModelCacheMigration.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.hpp"
#include "Sonalith/TTS/Shared/TtsCacheDirectory.hpp"

namespace sonalith::KokoroAneResourceDownloader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view revision = "main";

// Letters, numbers (any script) and "_", in order.
std::string sanitized(std::string_view voice) {
  // Walks the UTF-8 text one code point at a time and copies the original bytes of each kept code
  // point. An ill-formed sequence yields a negative code point and is dropped. For example
  // "ab/c_1" gives "abc_1", and "../x" gives "x".
  std::string out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(voice.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(voice.data(), i, length, c);
    if (c < 0) continue;
    const auto category = U_GET_GC_MASK(c);
    if (c == '_' || (category & (U_GC_L_MASK | U_GC_N_MASK)) != 0) out.append(voice.substr(start, i - start));
  }
  return out;
}

bool isWholeVoicePack(const fs::path& file) {
  std::error_code ec;
  // The size must match `voicePackBytes` exactly. Any filesystem error gives false, so the pack is
  // fetched again.
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) == voicePackBytes && !ec;
}

struct Fetched {
  // -1 means no HTTP response arrived; a real status is set only when the hub answered.
  int status = -1;
  std::string body;
  std::string unreachable;  // why the hub gave no answer at all; empty when it answered
};

// One GET through the shared session; nothing for an address that does not parse (the callers
// fall back or report the voice as not found), `unreachable` set for a transport failure or
// offline mode. A cancellation is thrown.
std::optional<Fetched> fetch(const std::string& repoPath, const std::string& filePath, const std::string& what,
                             std::size_t maxBytes, std::stop_token stop) {
  std::string url;
  try {
    url = ModelRegistry::resolveModelFile(repoPath, filePath, revision);
  } catch (const ModelRegistry::Error&) {
    return std::nullopt;
  }
  // The address is resolved before the offline check, so an address that does not parse still
  // gives nothing even when offline.
  if (ModelHub::offlineMode()) return Fetched{-1, {}, "offline mode"};
  logger().debug("Fetching " + what + " from " + url);
  try {
    HttpRequest request;
    request.url = url;
    auto result = HFClient::session().fetch(request, maxBytes, stop);
    return Fetched{result.response.statusCode, std::move(result.body), {}};
  } catch (const std::exception& e) {
    // Cancellation must escape, or it would be mistaken for an unreachable hub and reported as a
    // download failure.
    if (isCancellation(std::current_exception())) throw;
    return Fetched{-1, {}, e.what()};
  }
}

// Any 2xx status counts as success.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

const AppLogger& logger() {
  // A function-local static, so it is built on first use; the front-end asset functions log
  // through this same instance.
  static const AppLogger instance("KokoroAneResourceDownloader");
  return instance;
}

fs::path modelRoot(const std::optional<fs::path>& directory) {
  if (directory) return *directory;
  return TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path repositoryDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory) {
  return modelRoot(directory) / repo(variant).folderName();
}

fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                      const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto root = modelRoot(directory);
  const Repo variantRepo = repo(variant);
  const auto folder = root / variantRepo.folderName();
  // Repair runs before the completeness check, and it may download on its own, so the check below
  // sees the repaired folder.
  KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(variantRepo, root, folder, progressHandler, stop);

  const auto required = ModelNames::getRequiredModelNames(variantRepo);
  // Only a missing bundle fetches the repository. A plain file lost beside complete bundles has
  // its own road: the vocabulary fails its load, whose repair fetches that file alone (or names it
  // when the hub cannot be reached), and a voice is fetched as a voice.
  const bool complete = std::all_of(required.begin(), required.end(), [&](const std::string& name) {
    std::error_code ec;
    // Only names ending in ".mlmodelc" are tested; any other required file passes whatever its
    // state.
    return !name.ends_with(".mlmodelc") || fs::exists(folder / name, ec);
  });
  const std::string name(rawValue(variant));
  if (complete) {
    logger().info("Kokoro models (" + name + ") found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Kokoro models (" + name + ") from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.progressHandler = progressHandler;
  options.stop = stop;
  // Downloads into the root, and the repository lands in its own folder below it; the folder is
  // returned without a second check.
  ModelHub::download(variantRepo, root, options);
  return folder;
}

fs::path ensureVoicePack(std::string_view voice, const fs::path& repoDirectory, KokoroAneVariant variant,
                         std::stop_token stop) {
  const auto name = sanitized(voice);
  // A name with nothing left after filtering, such as "!!!", fails before any path is built.
  if (name.empty()) throw ZureriZizIduru::downloadFailed("Invalid voice name: " + std::string(voice));
  // For example, name "abc" gives "voices/abc.bin" for a voices-subdirectory variant and "abc.bin"
  // otherwise.
  const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + name + ".bin";
  const auto local = repoDirectory / relative;
  // A cut or foreign file in place of a pack is fetched again rather than trusted by its name.
  if (isWholeVoicePack(local)) return local;
  fs::create_directories(local.parent_path());

  const std::string variantName(rawValue(variant));
  logger().info("Downloading voice pack '" + name + "' (" + variantName + ") from HuggingFace...");
  const Repo variantRepo = repo(variant);
  const std::string remote(variantRepo.remotePath());
  const std::string packedPath = std::string(variantRepo.subPath().value_or("")) + "/" + relative;
  // One byte more than a pack: a longer body fails the length test instead of the transfer.
  const auto packed = fetch(remote, packedPath, name + " voice pack", voicePackBytes + 1, stop);
  // A fetch is accepted only with a 2xx status and exactly `voicePackBytes` of body. A short or
  // over-long body, or an error status, falls through to the error and fallback handling below.
  if (packed && isSuccess(packed->status) && packed->body.size() == voicePackBytes) {
    writeFileAtomically(local, packed->body);
    logger().info("Downloaded voice pack '" + name + "' (" + std::to_string(packed->body.size() / 1024) + " KB)");
    return local;
  }

  const auto notFound = [&] {
    const auto known = knownVoices(variant);
    return ZureriZizIduru::voiceNotFound(std::string(voice), variant, std::vector<std::string>(known.begin(), known.end()));
  };
  // No answer at all says nothing about the voice: the download failed.
  const auto unreachable = [&](const Fetched& answer) {
    return ZureriZizIduru::downloadFailed("voice pack '" + name + "' (" + variantName + ") for " + local.string() +
                                          " could not be fetched from " + remote + ": the hub could not be reached (" +
                                          answer.unreachable + ")");
  };
  // An unreachable hub is reported ahead of not-found, so an offline or transport failure is never
  // shown as an unknown voice.
  if (packed && !packed->unreachable.empty()) throw unreachable(*packed);
  // Variants that keep voices in a subdirectory have no JSON fallback, so a missing packed file
  // means the voice is unknown.
  if (useVoicesSubdir(variant)) throw notFound();

  // The JSON lives at "voices/<name>.json" under the repository's remote path, without the
  // sub-path used for the packed file.
  const auto json = fetch(remote, "voices/" + name + ".json", name + " voice pack (json)",
                          KokoroAneVoicePack::maxJsonBytes, stop);
  if (json && !json->unreachable.empty()) throw unreachable(*json);
  if (!json || !isSuccess(json->status)) throw notFound();
  std::string bytes;
  try {
    // JSON that does not parse or convert is reported as an unknown voice rather than as a
    // download failure.
    bytes = KokoroAneVoicePack::loadFromJSON(json->body).binaryData();
  } catch (const std::exception&) {
    throw notFound();
  }
  writeFileAtomically(local, bytes);
  logger().info("Converted voice pack '" + name + "' from voices/" + name + ".json (" +
                std::to_string(json->body.size() / 1024) + " KB \u2192 " + std::to_string(bytes.size() / 1024) +
                " KB)");
  return local;
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                     std::stop_token stop) {
  const auto root = modelRoot(directory);
  const auto shared = root / Repo(Repo::kokoro).folderName();
  const auto& required = ModelNames::G2P::requiredModels();
  // Returns at once only when every required G2P name exists in the shared folder. One missing
  // name fetches the whole "g2p-only" set.
  if (std::all_of(required.begin(), required.end(), [&](const std::string& name) {
        std::error_code ec;
        return fs::exists(shared / name, ec);
      })) {
    return;
  }
  logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
  ModelHub::RepoDownloadOptions options;
  options.variant = "g2p-only";
  options.progressHandler = progressHandler;
  options.stop = stop;
  ModelHub::download(Repo::kokoro, root, options);
}

void ensureMultilingualG2PAssets(const std::optional<fs::path>& directory,
                                 const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const auto shared = modelRoot(directory) / Repo(Repo::kokoro).folderName();
  const auto& set = ModelNames::MultilingualG2P::requiredModels();
  std::vector<std::string> bundles(set.begin(), set.end());
  // Sorted so the bundles are fetched in a fixed order.
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    // A bundle counts as complete only when every file in `compiledBundleFiles` exists. One
    // missing file fetches that bundle's whole subdirectory again.
    const bool complete = std::all_of(compiledBundleFiles.begin(), compiledBundleFiles.end(), [&](std::string_view f) {
      std::error_code ec;
      return fs::exists(shared / bundle / f, ec);
    });
    if (complete) continue;
    logger().info("Downloading " + bundle + " from HuggingFace...");
    ModelHub::SubdirectoryDownloadOptions options;
    options.progressHandler = progressHandler;
    options.stop = stop;
    ModelHub::download(Repo::kokoro, bundle, shared, options);
  }
}

}  // namespace sonalith::KokoroAneResourceDownloader
