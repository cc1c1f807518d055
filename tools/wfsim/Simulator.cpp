/*
 * Builds one link per configured module, then the virtual USB bus (which is handed those links)
 * and the serial boot ROMs, which are attached to that bus. run prints every transport's ready
 * lines, then loops on one thread: each turn it builds a fresh poller over standard input, the
 * links, the bus and the ROMs, waits, and then ticks each of them with the current time. Complete
 * control lines from standard input go to the bus when it recognises them, and to the control
 * commands otherwise. A termination signal only sets a flag, which the loop checks once per turn.
 */
#include "Simulator.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace wfsim {

namespace {

// Passed to the poller as the longest wait, so the stop flag and "quit" are re-checked at least
// this often even when nothing happens.
constexpr int kLongestWaitMs = 1000;
// An unfinished line (no newline yet) longer than this is thrown away with an error.
constexpr size_t kLongestCommand = 4096;

volatile std::sig_atomic_t gStop = 0;

void _onSignal(int) { gStop = 1; }

void _installSignals() {
  struct sigaction action {};
  action.sa_handler = _onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: poll returns at once
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a host that went away is seen at the write
}

void _print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) printf("%s\n", line.c_str());
  fflush(stdout);
}

}  // namespace

// links_ is filled before the bus is created because the bus is given the list of links; control_
// holds the same list.
Simulator::Simulator(const SimConfig& config, PacketLog& log) : control_(links_) {
  for (const ModuleConfig& module : config.modules) links_.push_back(std::make_unique<ModuleLink>(module, log));
  bus_ = VirtualBus::create(config, links_, log);
  roms_ = makeSerialRoms(config, log);
  for (const std::unique_ptr<SerialRom>& rom : roms_) rom->attachBus(bus_.get());
}

int Simulator::run() {
  _installSignals();
  std::vector<std::string> lines;
  for (const std::unique_ptr<ModuleLink>& link : links_) {
    for (const std::string& line : link->readyLines()) lines.push_back(line);
  }
  for (const std::unique_ptr<SerialRom>& rom : roms_) lines.push_back(rom->readyLine());
  if (bus_) lines.push_back(bus_->readyLine());
  lines.push_back("ready");
  _print(lines);

  // The poller is rebuilt every turn, so standard input drops out once controlOpen_ turns false,
  // and each transport can watch what it currently needs.
  while (gStop == 0 && !control_.quitRequested()) {
    Poller poller;
    if (controlOpen_) poller.add(STDIN_FILENO, POLLIN, [this](short) { readControl(); });
    for (const std::unique_ptr<ModuleLink>& link : links_) link->watch(poller);
    if (bus_) bus_->watch(poller);
    for (const std::unique_ptr<SerialRom>& rom : roms_) rom->watch(poller);
    // A failure of poll ends the simulator with exit status 1.
    if (!poller.run(nowMs(), kLongestWaitMs)) {
      perror("wfsim: poll");
      return 1;
    }
    // Time is read again after the wait, since the wait may have lasted up to the longest wait.
    uint64_t now = nowMs();
    for (const std::unique_ptr<ModuleLink>& link : links_) link->tick(now);
    if (bus_) bus_->tick(now);
    for (const std::unique_ptr<SerialRom>& rom : roms_) rom->tick(now);
  }
  return 0;
}

void Simulator::readControl() {
  char buffer[1024];
  ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    // No more commands (stdin closed or not connected): keep simulating.
    controlOpen_ = n < 0 && (errno == EINTR || errno == EAGAIN);
    return;
  }
  controlBuffer_.append(buffer, static_cast<size_t>(n));
  size_t end;
  // One read can carry several lines or part of one; the unfinished tail stays in controlBuffer_
  // for the next read.
  while ((end = controlBuffer_.find('\n')) != std::string::npos) {
    std::string line = controlBuffer_.substr(0, end);
    controlBuffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Commands the bus recognises go to the bus first; every other line goes to the control
    // commands, and either answer is printed at once.
    _print(bus_ && VirtualBus::isCommand(line) ? bus_->execute(line) : control_.execute(line));
  }
  // Checked after the complete lines are taken out, so only the unfinished tail counts towards the
  // limit.
  if (controlBuffer_.size() > kLongestCommand) {
    controlBuffer_.clear();
    _print({"error: command too long"});
  }
}

}  // namespace wfsim
