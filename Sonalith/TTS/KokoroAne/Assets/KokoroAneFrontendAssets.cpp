// The per-language front-end assets of KokoroAneResourceDownloader.
#include <string>
#include <utility>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/AssetDownloader.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

namespace sonalith::KokoroAneResourceDownloader {

namespace fs = std::filesystem;
namespace K = KokoroAneConstants;

namespace {

// Every hub address in this file resolves against this branch of the G2P repository.
constexpr std::string_view revision = "main";
// Appears only in log messages, to say where the Mandarin assets come from.
constexpr std::string_view mandarinAssetsFrom = "Corvanti/kokoro-82m-coreml/ANE-zh/assets/...";
constexpr std::string_view japaneseAssetsFrom = "Corvanti/kokoro-82m-coreml/ANE-ja/assets/...";

// Pairs the file name inside the local cache folder with its name under the remote subdirectory;
// the two need not match.
struct FilePair {
  std::string_view local;
  std::string_view remote;
};

// Required: `ensureMandarinG2P` lets a failed fetch of these propagate.
constexpr FilePair pinyinFiles[] = {
    {K::g2pPinyinPhrasesFile, K::g2pPinyinPhrasesRemoteFile},
    {K::g2pPinyinSingleFile, K::g2pPinyinSingleRemoteFile},
};
// Optional: a failed fetch of any of these disables HMM segmentation instead of throwing.
constexpr FilePair jiebaFiles[] = {
    {K::jiebaHmmStartFile, K::jiebaHmmStartRemoteFile},
    {K::jiebaHmmTransFile, K::jiebaHmmTransRemoteFile},
    {K::jiebaHmmEmitFile, K::jiebaHmmEmitRemoteFile},
};
// Optional: without them Mandarin G2P runs dict-only. The model bundle is checked for separately
// and is never fetched here.
constexpr FilePair g2pwFiles[] = {
    {K::g2pwVocabFile, K::g2pwVocabRemoteFile},
    {K::g2pwPolyphonicCharsFile, K::g2pwPolyphonicCharsRemoteFile},
};

// A filesystem error counts as absent, which leads to a download attempt rather than an exception.
bool isPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string address(std::string_view hubPath) {
  return ModelRegistry::resolveModelFile(K::g2pRemoteRepo, hubPath, revision);
}

// GET the hub file into `local` atomically.
void fetchAndCache(const std::string& hubPath, const fs::path& local, const std::string& description,
                   std::stop_token stop) {
  // The body is capped at `frontendAssetMaxBytes` and held whole in memory, then written through
  // `writeFileAtomically`. The KB figure in the log uses integer division, so a 1500-byte body
  // logs "1 KB".
  const auto body = AssetDownloader::fetchData(address(hubPath), description, HFClient::session(), logger(), stop,
                                               frontendAssetMaxBytes);
  writeFileAtomically(local, body);
  logger().info("Cached " + description + " (" + std::to_string(body.size() / 1024) + " KB)");
}

// The shared kokoro repository folder under the model root. `create_directories` throws if the
// folder cannot be made.
fs::path sharedFolder(const std::optional<fs::path>& directory) {
  const auto folder = modelRoot(directory) / Repo(Repo::kokoro).folderName();
  fs::create_directories(folder);
  return folder;
}

// An existing file is returned as it is, with no content check. Otherwise the file is fetched into
// memory with the size cap, and the path `AssetDownloader::ensure` returns is passed on.
fs::path ensureRootFile(std::string_view fileName, const fs::path& folder, std::stop_token stop) {
  const auto local = folder / fileName;
  if (isPresent(local)) return local;
  AssetDownloader::Descriptor descriptor{std::string(fileName), address(fileName), local, true,
                                         AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
                                         frontendAssetMaxBytes};
  return AssetDownloader::ensure(descriptor, HFClient::session(), logger(), stop);
}

// Only valid inside a catch block. A cancellation is rethrown so the caller stops, while any other
// error falls through to the caller's degraded path.
void rethrowCancellation() {
  if (isCancellation(std::current_exception())) throw;
}

}  // namespace

// The progress handler is ignored. Files are fetched in order and any failure throws. Files
// already cached stay on disk, so a later call fetches only what is still missing.
fs::path ensureMandarinG2P(const fs::path& repoDirectory, const DownloadProgressHandler&, std::stop_token stop) {
  const auto folder = repoDirectory / K::g2pSubdir;
  fs::create_directories(folder);
  for (const auto& file : pinyinFiles) {
    if (isPresent(folder / file.local)) continue;
    const std::string remote(file.remote);
    logger().info("Downloading Mandarin G2P asset '" + remote + "' from " + std::string(mandarinAssetsFrom));
    fetchAndCache(std::string(K::g2pRemoteSubdir) + "/" + remote, folder / file.local, "Mandarin G2P asset " + remote,
                  stop);
  }
  return folder;
}

// Any failure returns nothing at once, so files later in the list are not attempted until the next
// call.
std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory, std::stop_token stop) {
  const auto folder = repoDirectory / K::g2pSubdir;
  try {
    fs::create_directories(folder);
  } catch (const std::exception&) {
    logger().warning("Could not create jieba HMM cache dir: " + describe(std::current_exception()));
    return std::nullopt;
  }
  for (const auto& file : jiebaFiles) {
    if (isPresent(folder / file.local)) continue;
    const std::string remote(file.remote);
    try {
      logger().info("Downloading jieba HMM asset '" + remote + "' from " + std::string(mandarinAssetsFrom));
      fetchAndCache(std::string(K::g2pRemoteSubdir) + "/" + remote, folder / file.local, "jieba HMM asset " + remote,
                    stop);
    } catch (const std::exception&) {
      rethrowCancellation();
      logger().warning("Jieba HMM asset '" + remote + "' unavailable (" + describe(std::current_exception()) +
                       "); HMM segmentation disabled.");
      return std::nullopt;
    }
  }
  return folder;
}

// Nothing is returned when the folder, any asset file or the CoreML bundle is unavailable. Each of
// these cases is logged at info level, because the dict-only path still works.
std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory, std::stop_token stop) {
  const auto folder = repoDirectory / K::g2pwSubdir;
  try {
    fs::create_directories(folder);
  } catch (const std::exception&) {
    logger().info("g2pW assets unavailable (could not create cache dir: " + describe(std::current_exception()) + ")");
    return std::nullopt;
  }
  for (const auto& file : g2pwFiles) {
    if (isPresent(folder / file.local)) continue;
    const std::string remote(file.remote);
    try {
      fetchAndCache(std::string(K::g2pwRemoteSubdir) + "/" + remote, folder / file.local,
                    "Mandarin g2pW asset " + remote, stop);
    } catch (const std::exception&) {
      rethrowCancellation();
      logger().info("g2pW asset '" + remote + "' unavailable (" + describe(std::current_exception()) +
                    ") \u2014 Mandarin G2P will run dict-only");
      return std::nullopt;
    }
  }
  // The bundle is only looked for, after the plain files are in place. It must reach this folder
  // some other way.
  const auto bundle = folder / K::g2pwModelBundle;
  if (!isPresent(bundle)) {
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  return folder;
}

// Unlike the Mandarin assets, these use file transfer mode, with the download moved into place,
// and no size cap is passed. Any failure throws.
fs::path ensureJapaneseG2P(const fs::path& repoDirectory, std::stop_token stop) {
  const auto folder = repoDirectory / K::g2pSubdir;
  fs::create_directories(folder);
  for (const auto name : K::japaneseG2PFiles) {
    const std::string file(name);
    const auto local = folder / file;
    if (isPresent(local)) continue;
    logger().info("Downloading Japanese G2P asset '" + file + "' from " + std::string(japaneseAssetsFrom));
    AssetDownloader::Descriptor descriptor{"Japanese G2P asset " + file,
                                           address(std::string(K::japaneseG2PRemoteSubdir) + "/" + file), local, true,
                                           AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())};
    AssetDownloader::ensure(descriptor, HFClient::session(), logger(), stop);
  }
  return folder;
}

// Optional: any non-cancellation failure, including failing to create the folder, returns nothing
// and leaves BART G2P as the only path.
std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory, std::stop_token stop) {
  try {
    return ensureRootFile(LexiconAssetCache::fileName, sharedFolder(directory), stop);
  } catch (const std::exception&) {
    rethrowCancellation();
    logger().warning("English lexicon cache unavailable (" + describe(std::current_exception()) +
                     ") \u2014 falling back to BART G2P only");
    return std::nullopt;
  }
}

// The throwing counterpart of `ensureEnglishLexicon`, for any lexicon file name in the shared
// folder.
fs::path ensureLexiconCache(std::string_view fileName, const std::optional<fs::path>& directory, std::stop_token stop) {
  return ensureRootFile(fileName, sharedFolder(directory), stop);
}

}  // namespace sonalith::KokoroAneResourceDownloader
