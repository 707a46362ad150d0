#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>

#include "Base/AppLogger.hpp"
#include "Sonalith/Download/HttpClient.hpp"

// One remote asset fetched into place with a single plain request (no resume, retry,
// progress or stall watch).
namespace sonalith::AssetDownloader {

class Error : public std::runtime_error {
 public:
  enum class Kind { invalidResponse, destinationIsDirectory };

  static Error invalidResponse(std::string description, int statusCode);
  // A folder stands where the asset file belongs; it is never removed to make room.
  static Error destinationIsDirectory(std::filesystem::path destination);
  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  int statusCode() const { return statusCode_; }
  const std::filesystem::path& destination() const { return destination_; }

 private:
  Error(Kind kind, const std::string& message);
  Kind kind_;
  std::string description_;
  int statusCode_ = -1;
  std::filesystem::path destination_;
};

// (received bytes, destination)
using DataHandler = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
// (temporary file, destination); the temporary file lies in the destination's folder.
using FileHandler = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

struct TransferMode {
  std::variant<DataHandler, FileHandler> handler;
  static TransferMode data(DataHandler h) { return {std::move(h)}; }
  static TransferMode file(FileHandler h) { return {std::move(h)}; }
};

// Most bytes a `data` transfer or fetchData holds in memory.
inline constexpr size_t maxInMemoryBytes = 256u * 1024u * 1024u;

struct Descriptor {
  std::string description;
  std::string remoteURL;
  std::filesystem::path destinationURL;
  bool skipIfExists;
  TransferMode transferMode;
  // Most bytes a `data` transfer holds in memory for this asset.
  size_t maxBytes = maxInMemoryBytes;
};

// Writes atomically (temporary file in the same folder, then rename).
const DataHandler& defaultDataWriter();
// Removes the file at the destination, then renames the temporary file there.
// Both refuse a folder at the destination with Error::destinationIsDirectory.
const FileHandler& defaultFileMover();

std::filesystem::path ensure(const Descriptor& descriptor, const HttpSession& session, const AppLogger& logger,
                             std::stop_token stop = {});
std::string fetchData(const std::string& url, const std::string& description, const HttpSession& session,
                      const AppLogger& logger, std::stop_token stop = {}, size_t maxBytes = maxInMemoryBytes);

}  // namespace sonalith::AssetDownloader
