/*
 * Runs a private PulseAudio daemon and drives it through child processes: pulseaudio itself, pactl
 * for commands and queries, and paplay and parecord for sound in and out. Every child comes from
 * one fork helper that searches PATH, appends output to a log in the server's folder and dies with
 * the test process. One terminate helper stops a child and clears its pid. The constructor writes
 * a startup script, starts the daemon, repoints this process's client variables and polls until
 * pactl answers; reset() and findSourceModule() read the module list to keep the test source in
 * place.
 */
#include "tests/support/PulseAudioServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Sonalith/Shared/AudioConverter.hpp"

namespace parlune::testing {
namespace {

// execvp looks args[0] up on PATH; the env entries are added on top of the inherited environment,
// in the child only.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Never outlive the test, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect; then no signal would ever arrive, so the
    // child quits.
    if (getppid() != parent) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // O_APPEND lets successive children of one kind, such as every pactl run, keep adding to the
    // same log.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits up to 500 × 10 ms = 5 s after SIGTERM, then kills and blocks. pid becomes -1, so a second
// call, such as the destructor's after stopPlaying(), does nothing.
void terminate(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
  const auto base = dir_.path();
  for (const char* sub : {"runtime", "state", "config", "home"}) std::filesystem::create_directories(base / sub);
  chmod((base / "runtime").c_str(), 0700);
  const std::string socket = (base / "native").string();
  address_ = "unix:" + socket;
  const auto script = base / "daemon.pa";
  {
    std::ofstream out(script);
    // .fail: any line that fails ends the daemon, so a broken setup is reported, not half-run.
    out << ".fail\n"
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
        << "load-module module-null-sink sink_name=" << sinkName << " rate=48000 channels=2\n"
        << "load-module module-remap-source source_name=" << sourceName << " master=" << sinkName
        << ".monitor source_properties='device.description=\"" << sourceDescription << "\"'\n"
        << "set-default-sink " << sinkName << "\n"
        << "set-default-source " << sourceName << "\n";
  }
  // These go to the daemon only: home, runtime, state and configuration all point inside the
  // temporary folder, and D-Bus is switched off.
  const std::vector<std::string> env = {
      "HOME=" + (base / "home").string(),
      "XDG_RUNTIME_DIR=" + (base / "runtime").string(),
      "PULSE_RUNTIME_PATH=" + (base / "runtime").string(),
      "PULSE_STATE_PATH=" + (base / "state").string(),
      "XDG_CONFIG_HOME=" + (base / "config").string(),
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
  };
  // -n: no system default script; --system=false lets it run as root in CI containers; an idle
  // exit ends a daemon that somehow lost its test.
  daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=60",
                   "--disable-shm=true", "--use-pid-file=false", "--log-target=stderr", "--log-level=warning",
                   "-F", script.string()},
                  env, (base / "daemon.log").string());

  // This process talks to the daemon only; the client must not start a daemon of its own.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PULSE_SERVER", address_},
           {"PULSE_RUNTIME_PATH", (base / "runtime").string()},
           {"PULSE_CLIENTCONFIG", (base / "client.conf").string()}}) {
    // Keeps the previous value, or nothing when the variable was unset, so the destructor can put
    // it back or remove it.
    const char* old = std::getenv(name.c_str());
    savedEnvironment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  { std::ofstream(base / "client.conf") << "autospawn = no\n"; }

  // Polls pactl info every 50 ms for up to 60 s. A daemon that has already exited ends the wait at
  // once, with its log in the message.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pactl({"info"}) != 0) {
    int status = 0;
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      std::ifstream log(base / "daemon.log");
      std::string text((std::istreambuf_iterator<char>(log)), {});
      throw std::runtime_error("pulseaudio exited at start: " + text);
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  findSourceModule();
}

std::vector<std::string> PulseAudioServer::modules() const {
  const auto listing = dir_.path() / "modules.txt";
  // Runs through the shell so the listing is redirected into a file in the server's folder; any
  // failure gives an empty list.
  std::string command = "pactl -s '" + address_ + "' list short modules > '" + listing.string() + "' 2>/dev/null";
  std::vector<std::string> lines;
  if (std::system(command.c_str()) != 0) return lines;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The remap module of the test source, so a test can unplug the "microphone".
void PulseAudioServer::findSourceModule() {
  // Cleared first, so sourceModule() reports nothing once the source is gone. Each listing line
  // starts with the module index, which atoi reads.
  sourceModule_.reset();
  for (const auto& line : modules())
    if (line.find("module-remap-source") != std::string::npos &&
        line.find(std::string("source_name=") + sourceName) != std::string::npos)
      sourceModule_ = std::atoi(line.c_str());
}

void PulseAudioServer::reset() {
  stopPlaying();
  stopRecording();
  bool haveSource = false;
  // Every other remap source, such as one a test added, is unloaded by its index; the test source
  // is kept.
  for (const auto& line : modules()) {
    if (line.find("module-remap-source") == std::string::npos) continue;
    if (line.find(std::string("source_name=") + sourceName) != std::string::npos) {
      haveSource = true;
      continue;
    }
    pactl({"unload-module", std::to_string(std::atoi(line.c_str()))});
  }
  // Reloaded with the startup script's arguments when a test unloaded it.
  if (!haveSource) {
    pactl({"load-module", "module-remap-source", std::string("source_name=") + sourceName,
           std::string("master=") + sinkName + ".monitor",
           std::string("source_properties='device.description=\"") + sourceDescription + "\"'"});
  }
  pactl({"set-default-sink", sinkName});
  pactl({"set-default-source", sourceName});
  findSourceModule();
}

PulseAudioServer::~PulseAudioServer() {
  // Player and recorder end before the daemon they talk to, and the variables are restored last.
  stopPlaying();
  stopRecording();
  terminate(daemon_);
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

// The child inherits this process's environment, PULSE_SERVER included. Returns -1 when the wait
// fails or a signal ended pactl.
int PulseAudioServer::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> args = {"pactl", "-s", address_};
  args.insert(args.end(), arguments.begin(), arguments.end());
  pid_t pid = spawn(args, {}, (dir_.path() / "pactl.log").string());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PulseAudioServer::play(const std::filesystem::path& file) {
  stopPlaying();
  player_ = spawn({"paplay", "-s", address_, "--device=" + std::string(sinkName), "--latency-msec=100", file.string()},
                  {}, (dir_.path() / "paplay.log").string());
}

bool PulseAudioServer::waitForPlayback(double seconds) {
  // With no player there is nothing to wait for. On false, the player is left running.
  if (player_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(player_, &status, WNOHANG) == player_) {
      player_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PulseAudioServer::stopPlaying() { terminate(player_); }

void PulseAudioServer::record(const std::filesystem::path& file) {
  stopRecording();
  // Reads the sink's monitor as one channel of 32-bit float at 48 kHz.
  recorder_ = spawn({"parecord", "-s", address_, "--device=" + std::string(sinkName) + ".monitor", "--rate=48000",
                     "--channels=1", "--format=float32le", "--file-format=wav", "--latency-msec=20", file.string()},
                    {}, (dir_.path() / "parecord.log").string());
}

// SIGTERM lets the recorder write the file's header before it ends.
void PulseAudioServer::stopRecording() { terminate(recorder_); }

void writeToneWav(const std::filesystem::path& file, double frequency, double amplitude, double seconds,
                  double sampleRate) {
  // The sample count is truncated: 0.5 s at 48000 Hz gives 24000 samples.
  std::vector<float> samples(static_cast<size_t>(seconds * sampleRate));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * double(i) / sampleRate));
  const auto bytes = sonalith::AudioWAV::data(samples, sampleRate, false);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  size_t written = 0;
  // write may take fewer bytes than asked, so it loops. An error or a zero return stops the loop,
  // and the short count is reported after the close.
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(fd);
  if (written != bytes.size()) throw std::runtime_error("short write to " + file.string());
}

}  // namespace parlune::testing
