/*
 * Tests the audio device manager against a fake device system: which devices it lists as inputs
 * and in what order, how it picks the default, and how a stored device choice resolves to a
 * device, to the system default or to no input. They also cover how the choice is kept in the
 * settings file, and how change listeners keep the lists current even once the manager is gone.
 * The fixture gives each test a temporary settings file and four devices, with device 1 as the
 * default. The listed devices stay empty until refresh or startListening runs, while
 * resolveInputDevice reads the system itself.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "Parlune/Audio/AudioDeviceManager.hpp"
#include "Platform/Audio/FakeAudioDeviceSystem.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using platform::AudioSystemProperty;
using platform::FakeAudioDeviceSystem;
using Resolution = AudioDeviceManager::InputResolution;

class AudioDeviceManagerTest : public ::testing::Test {
 protected:
  // Settings is built from a path inside dir, so dir must be initialised first. The member order
  // below, dir before settings, gives that.
  AudioDeviceManagerTest() : settings(dir / "settings.json") {
    // Each entry gives id, UID and name. A fourth field, when present, is the input stream count.
    system.setDevices({
        {1, "usb", "USB Audio"},
        {2, "mic10", "Mic 10"},
        {3, "mic2", "mic 2"},
        {4, "speakers", "Speakers", 0u},  // output only
    });
    system.setDefaultInput(1);
  }
  // Collects the listed names in the manager's order, so a test can compare the whole ordering in
  // one expression.
  std::vector<std::string> names(const AudioDeviceManager& m) {
    std::vector<std::string> out;
    for (const auto& d : m.inputDevices()) out.push_back(d.name);
    return out;
  }

  testing::TempDir dir;
  Settings settings;
  FakeAudioDeviceSystem system;
};

TEST_F(AudioDeviceManagerTest, ListsInputDevicesInNaturalOrderAndLeavesOutOutputsAndUnreadableOnes) {
  // Each of these lacks one thing the manager needs: a UID, a name, or a readable stream count.
  // None of them may appear in the list.
  system.setDevice({5, std::nullopt, "No UID"});
  system.setDevice({6, "noname", std::nullopt});
  system.setDevice({7, "unknown-streams", "Streams Unreadable", std::nullopt});
  AudioDeviceManager manager(system, settings);
  EXPECT_TRUE(manager.inputDevices().empty());
  manager.refresh();
  // Natural order ignores case and compares runs of digits by value. mic 2 comes before Mic 10
  // because 2 is less than 10, and both come before USB Audio. Device 4 is absent because it has
  // no input streams.
  EXPECT_EQ(names(manager), (std::vector<std::string>{"mic 2", "Mic 10", "USB Audio"}));
  ASSERT_TRUE(manager.defaultInputDevice());
  EXPECT_EQ(*manager.defaultInputDevice(), (AudioInputDevice{1, "usb", "USB Audio"}));
}

TEST_F(AudioDeviceManagerTest, EqualNamesKeepTheSystemOrder) {
  // Names that are equal when case is ignored keep the order the system reported, 9, 8, 7, rather
  // than being sorted by id.
  system.setDevices({{9, "b", "Mic"}, {8, "a", "Mic"}, {7, "c", "mic"}});
  AudioDeviceManager manager(system, settings);
  manager.refresh();
  ASSERT_EQ(manager.inputDevices().size(), 3u);
  EXPECT_EQ(manager.inputDevices()[0].id, 9u);
  EXPECT_EQ(manager.inputDevices()[1].id, 8u);
  EXPECT_EQ(manager.inputDevices()[2].id, 7u);
}

TEST_F(AudioDeviceManagerTest, FailedReadsGiveAnEmptyListAndNoDefault) {
  AudioDeviceManager manager(system, settings);
  manager.refresh();
  // The second refresh must replace the earlier good list, not keep it, when the system cannot be
  // read.
  system.setDeviceListReadable(false);
  system.setDefaultInput(std::nullopt);
  manager.refresh();
  EXPECT_TRUE(manager.inputDevices().empty());
  EXPECT_FALSE(manager.defaultInputDevice());
  EXPECT_EQ(manager.resolveInputDevice(), (AudioDeviceManager::Resolved{Resolution::noInput(), false}));
  // A default whose name cannot be read is no default either.
  system.setDeviceListReadable(true);
  // Device 1 is still the default input, but its name is now unreadable. It drops out of the list,
  // and defaultInputDevice becomes empty.
  system.setDevice({1, "usb", std::nullopt});
  manager.refresh();
  EXPECT_FALSE(manager.defaultInputDevice());
}

TEST_F(AudioDeviceManagerTest, Resolution) {
  struct Case {
    const char* what;
    std::optional<std::string> selected;
    std::optional<uint32_t> defaultInput;
    AudioDeviceManager::Resolved expected;
  };
  // A default input of 0 stands for no default. A chosen UID that is the default resolves to
  // systemDefault, not to device. A chosen UID that is not a usable input, such as the output-only
  // speakers, falls back and sets the flag. The flag stays false whenever nothing was chosen.
  const std::vector<Case> cases = {
      {"nothing chosen, default present", std::nullopt, 1, {Resolution::systemDefault(), false}},
      {"nothing chosen, no default", std::nullopt, 0, {Resolution::noInput(), false}},
      {"chosen device is the default", "usb", 1, {Resolution::systemDefault(), false}},
      {"chosen device is another one", "mic2", 1, {Resolution::device(3), false}},
      {"chosen device, no default", "mic2", 0, {Resolution::device(3), false}},
      {"chosen device unplugged", "gone", 1, {Resolution::systemDefault(), true}},
      {"chosen device unplugged, no default", "gone", 0, {Resolution::noInput(), true}},
      {"output-only device chosen", "speakers", 1, {Resolution::systemDefault(), true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system.setDefaultInput(c.defaultInput);
    // Each case uses a fresh manager with no refresh, which shows that resolveInputDevice reads
    // the devices on its own.
    AudioDeviceManager manager(system, settings);
    manager.setSelectedDeviceUID(c.selected);
    EXPECT_EQ(manager.resolveInputDevice(), c.expected);
  }
}

TEST_F(AudioDeviceManagerTest, UnpluggedDeviceIsUsedAgainWhenItComesBack) {
  AudioDeviceManager manager(system, settings);
  // mic10 is device 2 in the fixture.
  manager.setSelectedDeviceUID("mic10");
  system.removeDevice(2);
  EXPECT_EQ(manager.resolveInputDevice(), (AudioDeviceManager::Resolved{Resolution::systemDefault(), true}));
  // The choice is kept while its device is away, which is what lets it resolve again when the
  // device returns.
  EXPECT_EQ(manager.selectedDeviceUID(), "mic10");
  system.setDevice({12, "mic10", "Mic 10"});  // a new number after replugging
  // Resolution matches by UID, so the replugged device is found under its new id, 12.
  EXPECT_EQ(manager.resolveInputDevice(), (AudioDeviceManager::Resolved{Resolution::device(12), false}));
}

TEST_F(AudioDeviceManagerTest, ChosenDeviceIsStoredAndRemovedInTheSettings) {
  {
    AudioDeviceManager manager(system, settings);
    QSignalSpy changed(&manager, &AudioDeviceManager::selectedDeviceUIDChanged);
    manager.setSelectedDeviceUID("mic2");
    // Setting the choice writes it to the settings at once.
    EXPECT_EQ(settings.get(settingKeys::selectedInputDeviceUID), "mic2");
    // The same value again is still written, but not announced.
    settings.set(settingKeys::selectedInputDeviceUID, std::nullopt);
    // The stored value was cleared behind the manager's back, so this call proves the manager
    // writes even when its own value has not changed. The spy shows that only the first call
    // emitted the change signal.
    manager.setSelectedDeviceUID("mic2");
    EXPECT_EQ(settings.get(settingKeys::selectedInputDeviceUID), "mic2");
    EXPECT_EQ(changed.count(), 1);
  }
  // A second Settings object on the same file, together with a new manager, shows that the choice
  // reached the disk and is read back at construction.
  Settings reread(settings.path());
  AudioDeviceManager manager(system, reread);
  EXPECT_EQ(manager.selectedDeviceUID(), "mic2");
  manager.setSelectedDeviceUID(std::nullopt);
  EXPECT_FALSE(reread.contains(settingKeys::selectedInputDeviceUID));
  // Clearing the choice removes the key both from memory and from the file.
  EXPECT_FALSE(Settings(settings.path()).contains(settingKeys::selectedInputDeviceUID));
}

TEST_F(AudioDeviceManagerTest, ListenersAreInstalledOnceAndRefreshOnChanges) {
  AudioDeviceManager manager(system, settings);
  QSignalSpy listChanged(&manager, &AudioDeviceManager::inputDevicesChanged);
  QSignalSpy defaultChanged(&manager, &AudioDeviceManager::defaultInputDeviceChanged);
  // The second call must not add listeners. The first call also refreshes once, which emits each
  // signal once.
  manager.startListening();
  manager.startListening();
  EXPECT_TRUE(manager.listening());
  EXPECT_EQ(system.listenerCount(AudioSystemProperty::devices), 1u);
  EXPECT_EQ(system.listenerCount(AudioSystemProperty::defaultInputDevice), 1u);
  EXPECT_EQ(listChanged.count(), 1);
  EXPECT_EQ(defaultChanged.count(), 1);

  // Nothing changed: nothing announced.
  system.announce(AudioSystemProperty::devices);
  // The announcement caused a refresh, but the result equals the previous one, so no signal is
  // emitted.
  EXPECT_EQ(listChanged.count(), 1);

  system.setDevice({20, "headset", "Headset"});
  system.announce(AudioSystemProperty::devices);
  EXPECT_EQ(listChanged.count(), 2);
  // Headset sorts ahead of every fixture name.
  EXPECT_EQ(manager.inputDevices().front().name, "Headset");

  system.setDefaultInput(20);
  system.announce(AudioSystemProperty::defaultInputDevice);
  EXPECT_EQ(defaultChanged.count(), 2);
  EXPECT_EQ(manager.defaultInputDevice()->uid, "headset");
}

// Counts the device-list reads that pass through to the fake: a refresh reads the list first.
class CountingDeviceSystem final : public platform::AudioDeviceSystem {
 public:
  explicit CountingDeviceSystem(FakeAudioDeviceSystem& inner) : inner_(inner) {}
  // Public so that a test can read it before and after an announcement.
  int listReads = 0;

  std::optional<std::vector<uint32_t>> deviceIDs() override {
    ++listReads;
    return inner_.deviceIDs();
  }
  std::optional<uint32_t> inputStreamCount(uint32_t d) override { return inner_.inputStreamCount(d); }
  std::optional<std::string> deviceUID(uint32_t d) override { return inner_.deviceUID(d); }
  std::optional<std::string> deviceName(uint32_t d) override { return inner_.deviceName(d); }
  std::optional<uint32_t> defaultInputDevice() override { return inner_.defaultInputDevice(); }
  std::optional<bool> isAlive(uint32_t d) override { return inner_.isAlive(d); }
  // Listeners are registered on the inner fake, so the fake's announce and listenerCount reach
  // them even though the manager was given this wrapper.
  void addListener(AudioSystemProperty p, std::function<void()> l) override { inner_.addListener(p, std::move(l)); }

 private:
  FakeAudioDeviceSystem& inner_;
};

TEST_F(AudioDeviceManagerTest, ListenerOfAManagerThatIsGoneDoesNothing) {
  CountingDeviceSystem counting(system);
  {
    AudioDeviceManager manager(counting, settings);
    manager.startListening();
    const int before = counting.listReads;
    system.announce(AudioSystemProperty::devices);
    // This confirms that the wrapper sees the refresh at all, so the later unchanged count means
    // something.
    ASSERT_EQ(counting.listReads, before + 1) << "a live manager refreshes on the announcement";
  }
  // The listeners stay with the system; announcing runs them, and they must not refresh.
  ASSERT_EQ(system.listenerCount(AudioSystemProperty::devices), 1u);
  ASSERT_EQ(system.listenerCount(AudioSystemProperty::defaultInputDevice), 1u);
  // Counting starts after the manager is destroyed. Announcing both properties must leave the
  // count unchanged, so the stored listeners must not refresh a manager that no longer exists.
  const int before = counting.listReads;
  system.setDevice({20, "headset", "Headset"});
  system.announce(AudioSystemProperty::devices);
  system.announce(AudioSystemProperty::defaultInputDevice);
  EXPECT_EQ(counting.listReads, before);
}

}  // namespace
}  // namespace parlune
