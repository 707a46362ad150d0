#include "Parlune/Cleanup/TextCleaner.hpp"

#include <array>
#include <string_view>

#include "Parlune/Cleanup/CleanupInstructions.hpp"
#include "Parlune/Shared/Settings.hpp"

namespace parlune {

std::string rawValue(Destination destination) {
  switch (destination) {
    case Destination::email: return "email";
    case Destination::workChat: return "workChat";
    case Destination::personalChat: return "personalChat";
    case Destination::notes: return "notes";
    case Destination::other: break;
  }
  return "other";
}

namespace {

struct Known {
  std::string_view name;
  Destination destination;
};

constexpr std::array<Known, 9> knownHosts = {{
    {"mail.google.com", Destination::email},
    {"outlook.live.com", Destination::email},
    {"outlook.office.com", Destination::email},
    {"slack.com", Destination::workChat},
    {"teams.microsoft.com", Destination::workChat},
    {"web.whatsapp.com", Destination::personalChat},
    {"messenger.com", Destination::personalChat},
    {"discord.com", Destination::personalChat},
    {"notion.so", Destination::notes},
}};

constexpr std::array<Known, 7> knownApplications = {{
    {"org.mozilla.thunderbird", Destination::email},
    {"org.gnome.Evolution", Destination::email},
    {"com.tinyspeck.slackmacgap", Destination::workChat},
    {"com.microsoft.teams", Destination::workChat},
    {"org.telegram.desktop", Destination::personalChat},
    {"com.hnc.Discord", Destination::personalChat},
    {"md.obsidian", Destination::notes},
}};

bool hostMatches(std::string_view host, std::string_view site) {
  if (host == site) return true;
  return host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.';
}

CleanupContext::Format formatFor(Destination destination) {
  switch (destination) {
    case Destination::email: return CleanupContext::Format::email;
    case Destination::workChat:
    case Destination::personalChat: return CleanupContext::Format::message;
    case Destination::notes: return CleanupContext::Format::notes;
    case Destination::other: break;
  }
  return CleanupContext::Format::general;
}

CleanupContext::Tone defaultTone(Destination destination) {
  return destination == Destination::email || destination == Destination::workChat ? CleanupContext::Tone::formal
                                                                                    : CleanupContext::Tone::casual;
}

// Stands in for an engine that is not built yet.
class NoEngine final : public CleanupBackend {
 public:
  std::optional<LocalModelState> modelState() const override { return std::nullopt; }
  std::optional<int64_t> downloadSize() const override { return std::nullopt; }
  bool isDownloaded() const override { return true; }
  CleanupAvailability availability() const override {
    return CleanupAvailability::unavailable(TextCleaner::unavailableReason);
  }
  void warmUp() override {}
  void shutdown() override {}
  void chunks(const std::string& text, const std::string&, ChunksCompletion done) override { done({text}); }
  void clean(const std::string& chunk, const std::string&, const CleanupContext&, CleanCompletion done) override {
    done(chunk);
  }
};

}  // namespace

Destination destinationFor(const std::optional<std::string>& bundleID, const std::optional<std::string>& host) {
  if (!bundleID) return Destination::other;
  if (host) {
    for (const auto& known : knownHosts)
      if (hostMatches(*host, known.name)) return known.destination;
  }
  for (const auto& known : knownApplications)
    if (*bundleID == known.name) return known.destination;
  return Destination::other;
}

WritingStyle::WritingStyle(Settings& defaults) {
  for (Destination d : {Destination::email, Destination::workChat, Destination::personalChat, Destination::notes,
                        Destination::other}) {
    auto stored = defaults.get(settingKeys::tone, rawValue(d));
    if (stored == "formal") tones[d] = CleanupContext::Tone::formal;
    else if (stored == "casual") tones[d] = CleanupContext::Tone::casual;
  }
}

CleanupContext WritingStyle::context(Destination destination) const {
  auto it = tones.find(destination);
  return {formatFor(destination), it != tones.end() ? it->second : defaultTone(destination), {}};
}

TextCleaner::TextCleaner(Settings& defaults) : defaults_(defaults) {
  isEnabled_ = defaults_.get(settingKeys::cleanupEnabled);
  if (defaults_.get(settingKeys::cleanupEngine) == rawValue(Engine::appleIntelligence)) {
    engine_ = Engine::appleIntelligence;
  }
  backends_[Engine::dictationModel] = std::make_unique<NoEngine>();
  backends_[Engine::appleIntelligence] = std::make_unique<NoEngine>();
  refreshAvailability();
}

void TextCleaner::setIsEnabled(bool enabled) {
  defaults_.set(settingKeys::cleanupEnabled, enabled);
  const bool changed = enabled != isEnabled_;
  isEnabled_ = enabled;
  for (auto& [engine, backend] : backends_) backend->shutdown();
  refreshAvailability();
  warmUp();
  if (changed && onChanged) onChanged();
}

void TextCleaner::refreshAvailability() { availability_ = backend().availability(); }

void TextCleaner::warmUp() {
  if (isEnabled_) backend().warmUp();
}

void TextCleaner::prepare() {
  refreshAvailability();
  if (isEnabled_) backend().prepare(cleanupInstructions());
}

void TextCleaner::shutdown() {
  for (auto& [engine, backend] : backends_) backend->shutdown();
}

void TextCleaner::clean(const std::string& text, const CleanupContext&, const VocabularyMatcher&,
                        std::function<void(Result)> done) {
  Result result{text, std::nullopt, false};
  if (!isEnabled_) {
    result.fallbackReason = "cleanup disabled";
  } else if (!availability_.isAvailable()) {
    result.fallbackReason = availability_.reason();
    result.awaitingDownload = isAwaitingDownload_;
  }
  backend().discardPrepared();
  done(std::move(result));
}

std::string TextCleaner::rawValue(Engine engine) {
  return engine == Engine::appleIntelligence ? "appleIntelligence" : "dictationModel";
}

std::string TextCleaner::displayName(Engine engine) {
  return engine == Engine::appleIntelligence ? "Apple Intelligence" : "Tesselor";
}

}  // namespace parlune
