/*
 * Plays a board with two processors: a microcontroller that owns the USB serial port and relays
 * bytes, and a system-on-chip whose thread runs U-Boot and then Linux on one console line. Host
 * writes pass from Port through fromHost() into line_, and console output returns through toHost()
 * into the open Channel, where a waiting read picks it up. mu_ guards the port list and the relay
 * state; each Channel has its own mutex, taken after mu_ when both are needed. Timed events run on
 * scheduler_, and a generation number voids those of a bootloader already gone.
 */
#include "sim/board.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "sim/images.h"
#include "sim/linux_shell.h"
#include "sim/uboot.h"

namespace zel::sim {

namespace {

// The regions lie back to back: 0x9f000000 + 0x40000 gives 0x9f040000 for the environment, and
// 0x10000 more gives 0x9f050000 for the system. A changed size has to move the addresses after it.
constexpr std::uint32_t kBootloaderAddress = 0x9f000000;
constexpr std::uint32_t kBootloaderSize = 0x40000;
constexpr std::uint32_t kEnvAddress = 0x9f040000;
constexpr std::uint32_t kEnvSize = 0x10000;
constexpr std::uint32_t kSystemAddress = 0x9f050000;
constexpr std::size_t kSketchFlashSize = 32 * 1024;

// Compares only the image's own length, so whatever follows it in the region is ignored. An empty
// image matches nothing; otherwise a build without an image would count as present in any region.
bool holds(const std::vector<std::uint8_t>& region, const std::vector<std::uint8_t>& image) {
  return !image.empty() && image.size() <= region.size() &&
         std::equal(image.begin(), image.end(), region.begin());
}

}  // namespace

// One open of a port: what the host has not read yet, and the line state.
struct Board::Channel {
  Channel(std::string n, PortKind k, int b) : name(std::move(n)), kind(k), baud(b) {}

  void push(std::string_view bytes) {
    {
      std::lock_guard lock(mu);
      // No read returns bytes after either flag is set, so they are dropped here instead of piling
      // up.
      if (closed || gone) {
        return;
      }
      pending.append(bytes);
    }
    cv.notify_all();
  }
  // Unlike close(), this comes from the board's side: the Port object stays with its owner, and
  // its reads and writes fail from here on.
  void vanish() {
    {
      std::lock_guard lock(mu);
      gone = true;
    }
    cv.notify_all();
  }

  const std::string name;
  const PortKind kind;
  const int baud;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::string pending;
  bool closed = false;
  bool gone = false;
  bool touched = false;  // DTR dropped while at 1200 baud
};

class Board::Port final : public platform::SerialPort {
 public:
  Port(Board& board, std::shared_ptr<Channel> channel)
      : board_(board), channel_(std::move(channel)) {}
  // A port dropped without close() still has to free its name and complete a touch. After an
  // explicit close() this call returns early.
  ~Port() override { (void)close(); }

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    std::unique_lock lock(channel_->mu);
    // Waits without limit: bytes, a close() from another thread or the port's removal end it.
    channel_->cv.wait(lock, [&] { return readable(); });
    return take(buffer);
  }

  std::expected<std::size_t, Error> readFor(std::span<char> buffer,
                                            std::chrono::milliseconds timeout) override {
    std::unique_lock lock(channel_->mu);
    if (!channel_->cv.wait_for(lock, timeout, [&] { return readable(); })) {
      // A timeout is not an error; zero bytes tell the caller that nothing came in time.
      return 0;
    }
    return take(buffer);
  }

  Result write(std::string_view bytes) override {
    {
      std::lock_guard lock(channel_->mu);
      if (channel_->closed) {
        return fail("Port closed");
      }
      if (channel_->gone) {
        return fail("Input/output error");
      }
    }
    // The channel's lock is released by now because these bytes can make the board remove this
    // very port, and vanish() would then lock the same mutex again on this thread.
    board_.fromHost(channel_, bytes);
    return {};
  }

  Result setDtr(bool level) override {
    std::lock_guard lock(channel_->mu);
    if (channel_->closed) {
      return fail("Port closed");
    }
    if (channel_->gone) {
      return fail("Input/output error");
    }
    // Only marks the touch; the restart waits for closed(). Raising DTR again does not clear the
    // mark, and on a port opened at 115200 the drop does nothing.
    if (!level && channel_->baud == 1200) {
      channel_->touched = true;
    }
    return {};
  }

  Result close() override {
    {
      std::lock_guard lock(channel_->mu);
      // A repeated close() succeeds without effect, so the board hears of each port's closing
      // once.
      if (channel_->closed) {
        return {};
      }
      channel_->closed = true;
    }
    // Wakes a read blocked on another thread, which then fails with "Port closed".
    channel_->cv.notify_all();
    board_.closed(channel_);
    return {};
  }

 private:
  // Both hold channel_->mu.
  bool readable() const { return !channel_->pending.empty() || channel_->closed || channel_->gone; }
  // Checks the state before the data, so bytes still unread when the port closes or vanishes are
  // not delivered. With 10 bytes pending and a buffer of 4, it returns 4 and leaves 6, which the
  // next read takes without waiting.
  std::expected<std::size_t, Error> take(std::span<char> buffer) {
    if (channel_->closed) {
      return fail("Port closed");
    }
    if (channel_->gone) {
      return fail("Input/output error");
    }
    std::size_t n = std::min(buffer.size(), channel_->pending.size());
    std::copy_n(channel_->pending.begin(), n, buffer.begin());
    channel_->pending.erase(0, n);
    return n;
  }

  Board& board_;
  std::shared_ptr<Channel> channel_;
};

// Listing and opening work on the board's entries under its mu_, so a port cannot vanish halfway
// through an open().
class Board::Ports final : public platform::SerialPorts {
 public:
  explicit Ports(Board& board) : board_(board) {}

  std::expected<std::vector<platform::PortInfo>, Error> detailedList() override {
    std::lock_guard lock(board_.mu_);
    std::vector<platform::PortInfo> out;
    for (const auto& e : board_.entries_) {
      out.push_back(e.info);
    }
    return out;
  }

  std::expected<std::vector<std::string>, Error> list() override {
    std::lock_guard lock(board_.mu_);
    std::vector<std::string> out;
    for (const auto& e : board_.entries_) {
      out.push_back(e.info.name);
    }
    return out;
  }

  std::expected<std::unique_ptr<platform::SerialPort>, Error> open(const std::string& name,
                                                                   int baud) override {
    std::lock_guard lock(board_.mu_);
    auto entry = std::find_if(board_.entries_.begin(), board_.entries_.end(),
                              [&](const PortEntry& e) { return e.info.name == name; });
    if (entry == board_.entries_.end()) {
      return fail("Serial port not found");
    }
    // The bootloader's port is a real pseudo-terminal that the programmer opens by itself.
    if (entry->kind == PortKind::avrBootloader) {
      return fail("Serial port busy");
    }
    // open_ holds weak pointers, so a channel that nobody owns any more does not keep its name
    // busy.
    for (const auto& [openName, channel] : board_.open_) {
      if (openName == name && !channel.expired()) {
        return fail("Serial port busy");
      }
    }
    auto channel = std::make_shared<Channel>(name, entry->kind, baud);
    board_.open_.emplace_back(name, channel);
    // Only the sketch's port is joined to the console. Another port gets a channel too, but
    // fromHost() drops what is written to it and toHost() sends it nothing.
    if (entry->kind == PortKind::sketch) {
      board_.console_ = channel;
    }
    return std::make_unique<Port>(board_, channel);
  }

 private:
  Board& board_;
};

Board::Board(Scenario scenario)
    : scenario_(std::move(scenario)),
      line_([this](std::string_view bytes) { toHost(bytes); }),
      ports_(std::make_unique<Ports>(*this)),
      sketchRunning_(scenario_.sketchRunning),
      sketchFlash_(kSketchFlashSize, 0xff) {
  // The sketch fills the first 6144 of the 32768 bytes; the rest keep 0xff, the value of erased
  // flash.
  if (sketchRunning_) {
    auto sketch = patternBytes(6 * 1024, 5);
    std::copy(sketch.begin(), sketch.end(), sketchFlash_.begin());
  }
  const BootloaderBuild& build =
      scenario_.installedInFlash ? scenario_.installedBuild : scenario_.oldBuild;
  memory_.loadFlash(kBootloaderAddress, build.image);
  auto env = build.defaultEnvironment;
  // Without a saved name the environment keeps whatever the build's defaults hold.
  if (scenario_.boardNameSaved) {
    env["board"] = scenario_.boardName;
  }
  memory_.loadFlash(kEnvAddress, encodeEnvironment(env, kEnvSize));
  memory_.loadFlash(kSystemAddress, scenario_.systemImage.empty() ? makeSystemImage(64 * 1024, 7)
                                                                  : scenario_.systemImage);
  line_.setCharDelay(scenario_.charDelay);
  line_.setNoise(scenario_.noise, scenario_.noiseEveryLines);
  // One flag per fault at the same index, which strikeLocked() and flashBlockWritten() rely on.
  struck_.assign(scenario_.faults.size(), false);
  addSketchPortLocked();
  // Started last, because the chip's thread reads the flash and, through toHost(), struck_ and the
  // console state.
  soc_ = zel::JThread([this] { socMain(); });
}

// The order matters: first the bootloader, whose callbacks post to the scheduler, then the
// scheduler, whose tasks use the board, then the chip's thread, which powerOff brings out of the
// loop in socMain(). The new generation turns a task already posted for this bootloader into a
// no-op.
Board::~Board() {
  std::unique_ptr<Avr109Bootloader> avr;
  {
    std::lock_guard lock(mu_);
    avr = std::move(avr_);
    ++avrGeneration_;
  }
  avr.reset();  // its thread may post to the scheduler until it is joined here
  scheduler_.stop();
  line_.interrupt(ConsoleLine::Interrupt::powerOff);
  soc_.join();
}

platform::SerialPorts& Board::serialPorts() {
  return *ports_;
}

void Board::addPort(platform::PortInfo info) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(info), PortKind::other});
}

void Board::removePort(const std::string& name) {
  std::lock_guard lock(mu_);
  removeEntryLocked(name);
}

std::string Board::portName() const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.kind == PortKind::sketch) {
      return e.info.name;
    }
  }
  return {};
}

void Board::unplug(std::optional<std::chrono::nanoseconds> back) {
  std::unique_ptr<Avr109Bootloader> avr;
  {
    std::lock_guard lock(mu_);
    pullCableLocked(back);
    // Taken out under the lock but pulled after it: the bootloader's thread may be waiting for mu_
    // in flashBlockWritten(), and joining it with mu_ held would never end.
    if (avr_) {
      avr = std::move(avr_);
      ++avrGeneration_;  // its port's arrival and its leaving are void now
      removeEntryLocked(avr->portName());
    }
  }
  if (avr) {
    avr->pull();  // joins the bootloader's thread, outside our lock
    std::lock_guard lock(mu_);
    pulled_.push_back(std::move(avr));
  }
}

void Board::pullCableLocked(std::optional<std::chrono::nanoseconds> back) {
  removeSketchPortLocked();
  hung_ = false;  // the microcontroller loses its power with the cable
  // Without `back` nothing is scheduled, and the port waits for plugIn().
  if (back) {
    scheduler_.post(*back, [this] {
      std::lock_guard lock(mu_);
      addSketchPortLocked();
    });
  }
}

// Goes through the faults in the scenario's order and strikes each at most once. An earlier fault
// changes what a later one meets in the same call: noise that follows an unplug finds no console_
// and reaches nobody.
bool Board::strikeLocked(Fault::On on, std::string_view seen, std::size_t from) {
  bool pulled = false;
  for (std::size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault& fault = scenario_.faults[i];
    if (struck_[i] || fault.on != on) {
      continue;
    }
    if (on != Fault::On::touch) {
      // Steps back by the text's length to catch one split across two pieces. With from = 100 and
      // a text of 5 characters the search starts at 95, so a text whose first three characters
      // ended the previous piece is found at 97. The test keeps the unsigned subtraction from
      // wrapping near the start.
      const std::size_t at = from > fault.text.size() ? from - fault.text.size() : 0;
      if (seen.find(fault.text, at) == std::string_view::npos) {
        continue;
      }
    }
    struck_[i] = true;
    switch (fault.kind) {
      case Fault::Kind::unplug:
        pullCableLocked(fault.back);
        pulled = true;
        break;
      case Fault::Kind::hang:
        hung_ = true;
        break;
      case Fault::Kind::reset:
        line_.interrupt(ConsoleLine::Interrupt::reset);
        break;
      case Fault::Kind::noise:
        // The noise goes straight to the host and is not added to printed_, so it cannot set off a
        // fault that waits for printed text.
        if (console_ && sketchRunning_ && !silenced_ && !hung_) {
          console_->push(fault.noise);
          exchange_.push_back({false, fault.noise});
        }
        break;
    }
  }
  return pulled;
}

// The first block written strikes each unplug fault set for programming; the fault's text plays no
// part here, and its other kinds are passed over.
void Board::flashBlockWritten() {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < scenario_.faults.size(); ++i) {
    const Fault& fault = scenario_.faults[i];
    if (struck_[i] || fault.on != Fault::On::programming || fault.kind != Fault::Kind::unplug) {
      continue;
    }
    struck_[i] = true;
    // The bootloader goes with the cable; it cannot be destroyed on its own thread.
    scheduler_.post(std::chrono::nanoseconds{0}, [this, back = fault.back] { unplug(back); });
  }
}

std::size_t Board::faultsStruck() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count(struck_, true));
}

std::vector<Board::Passed> Board::exchange() const {
  std::lock_guard lock(mu_);
  return exchange_;
}

void Board::plugIn() {
  std::lock_guard lock(mu_);
  addSketchPortLocked();
}

void Board::pressReset() {
  line_.interrupt(ConsoleLine::Interrupt::reset);
}

void Board::resetRequested() {
  if (scenario_.userResetDelay) {
    scheduler_.post(*scenario_.userResetDelay, [this] { pressReset(); });
  }
}

bool Board::sketchRunning() const {
  std::lock_guard lock(mu_);
  return sketchRunning_;
}

std::vector<std::uint8_t> Board::sketchFlash() const {
  std::lock_guard lock(mu_);
  return sketchFlash_;
}

std::string Board::touchFailure() const {
  std::lock_guard lock(mu_);
  return touchFailure_;
}

std::optional<std::map<std::string, std::string>> Board::savedEnvironment() const {
  return decodeEnvironment(memory_.read(kEnvAddress, kEnvSize));
}

// Reads the flash on each call, so an erase or a cut write shows at once. installedBuild is tried
// first and wins if both images match.
const BootloaderBuild* Board::installedBuild() const {
  auto region = memory_.read(kBootloaderAddress, kBootloaderSize);
  if (holds(region, scenario_.installedBuild.image)) {
    return &scenario_.installedBuild;
  }
  if (holds(region, scenario_.oldBuild.image)) {
    return &scenario_.oldBuild;
  }
  return nullptr;
}

// Tells the builds apart by address, which works because installedBuild() returns pointers into
// scenario_ and not to copies.
Board::BootloaderKind Board::bootloaderKind() const {
  const BootloaderBuild* build = installedBuild();
  if (build == &scenario_.installedBuild) {
    return BootloaderKind::installed;
  }
  if (build == &scenario_.oldBuild) {
    return BootloaderKind::old;
  }
  return BootloaderKind::none;
}

// Each arrival takes a fresh number: with the prefix P the names run P0, P1, P2. A host that kept
// the old name finds no port under it.
std::string Board::nextSketchName() {
  return scenario_.portPrefix + std::to_string(nextPortNumber_++);
}

// Does nothing when the port is already there, so a timed return and a plugIn() by hand cannot
// list it twice.
void Board::addSketchPortLocked() {
  for (const auto& e : entries_) {
    if (e.kind == PortKind::sketch) {
      return;
    }
  }
  platform::PortInfo info{nextSketchName(), true, scenario_.vendorId, scenario_.productId,
                          scenario_.serialNumber};
  entries_.push_back({std::move(info), PortKind::sketch});
}

void Board::removeSketchPortLocked() {
  for (const auto& e : entries_) {
    if (e.kind == PortKind::sketch) {
      std::string name = e.info.name;  // the entry goes with the call
      removeEntryLocked(name);
      return;
    }
  }
}

// Ends a port in one step under mu_: off the list, its open channel failed, its name free and, for
// the sketch's port, the relay cut. The Port still owns the channel, so vanish() is how its holder
// learns of it.
void Board::removeEntryLocked(const std::string& name) {
  std::erase_if(entries_, [&](const PortEntry& e) { return e.info.name == name; });
  for (auto& [openName, weak] : open_) {
    if (openName != name) {
      continue;
    }
    if (auto channel = weak.lock()) {
      channel->vanish();
    }
  }
  std::erase_if(open_, [&](const auto& o) { return o.first == name; });
  if (console_ && console_->name == name) {
    console_.reset();
  }
}

void Board::fromHost(const std::shared_ptr<Channel>& channel, std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Dropped without an error: write() reports success even when no sketch relays the bytes.
  if (channel != console_ || !sketchRunning_ || silenced_ || hung_) {
    return;
  }
  // mu_ is held here and toHost() takes it too, so the line must not print from within this call.
  line_.receive(bytes);
  exchange_.push_back({true, std::string(bytes)});
  // The search covers all that was received, so the text is found again with each later piece.
  // vanished_ keeps a port that has come back from being removed a second time.
  if (!scenario_.vanishOnReceived.empty() && !vanished_ &&
      line_.received().find(scenario_.vanishOnReceived) != std::string::npos) {
    vanished_ = true;
    removeSketchPortLocked();
  }
  if (!scenario_.silentOnReceived.empty() &&
      line_.received().find(scenario_.silentOnReceived) != std::string::npos) {
    silenced_ = true;
  }
  const std::string received = line_.received();
  (void)strikeLocked(Fault::On::received, received, received.size() - bytes.size());
}

void Board::toHost(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const std::size_t from = printed_.size();
  // Grows even when no host listens, so a fault on printed text does not depend on an open port.
  printed_.append(bytes);
  if (console_ && sketchRunning_ && !silenced_ && !hung_) {
    console_->push(bytes);
    exchange_.push_back({false, std::string(bytes)});
  }
  (void)strikeLocked(Fault::On::printed, printed_, from);
}

void Board::closed(const std::shared_ptr<Channel>& channel) {
  std::lock_guard lock(mu_);
  std::erase_if(open_, [&](const auto& o) { return o.second.lock() == channel; });
  if (console_ == channel) {
    console_.reset();
  }
  bool touched;
  {
    std::lock_guard channelLock(channel->mu);
    // A port that vanished before its close is no touch.
    touched = channel->touched && !channel->gone;
  }
  // A touch fault that pulls the cable returns true here, and the bootloader is then not started.
  if (touched && channel->kind == PortKind::sketch && !strikeLocked(Fault::On::touch)) {
    enterAvrBootloader();
  }
}

// Runs with mu_ held, so avrBootloaderLeft() and flashBlockWritten(), which take it, wait until
// avr_ is set, however early the new bootloader calls back.
void Board::enterAvrBootloader() {
  std::uint64_t generation = ++avrGeneration_;
  auto started = Avr109Bootloader::start(
      sketchFlash_, scenario_.timing.avrBootloaderIdle,
      [this, generation](bool programmed) {
        // Called on the bootloader's own thread: the rest happens on the scheduler's, after the
        // time a real bootloader takes to finish its reply and detach from USB (the programmer
        // has ended by then).
        scheduler_.post(scenario_.timing.usbReappear, [this, generation, programmed] {
          avrBootloaderLeft(generation, programmed);
        });
      },
      [this] { flashBlockWritten(); });
  // The sketch's port is still listed at this point and stays so, since it is removed only after a
  // successful start.
  if (!started) {
    touchFailure_ = started.error().text();
    return;
  }
  touchFailure_.clear();
  hung_ = false;  // the microcontroller restarts
  avr_ = std::move(*started);
  removeSketchPortLocked();
  platform::PortInfo info{avr_->portName(), true, scenario_.vendorId, scenario_.bootloaderProductId,
                          scenario_.serialNumber};
  scheduler_.post(scenario_.timing.usbReappear, [this, generation, info] {
    std::lock_guard lock(mu_);
    // Things may have changed during the delay: a pull raises the generation, and a bootloader
    // that has left has emptied avr_. In either case its port must not appear.
    if (generation == avrGeneration_ && avr_) {
      entries_.push_back({info, PortKind::avrBootloader});
    }
  });
}

void Board::avrBootloaderLeft(std::uint64_t generation, bool programmed) {
  std::unique_ptr<Avr109Bootloader> avr;
  {
    std::lock_guard lock(mu_);
    if (generation != avrGeneration_ || !avr_) {
      return;
    }
    avr = std::move(avr_);
    removeEntryLocked(avr->portName());
    // Without programming, the old sketch flash and sketchRunning_ stay as they were, so a board
    // that relayed nothing before still relays nothing.
    if (programmed) {
      sketchFlash_ = avr->flash();
      sketchRunning_ = true;
    }
  }
  avr.reset();  // joins the bootloader's thread, outside our lock
  scheduler_.post(scenario_.timing.usbReappear, [this] {
    std::lock_guard lock(mu_);
    addSketchPortLocked();
  });
}

// Each pass of the loop is one start of the chip. A `continue` still goes through line_.restart()
// before the condition is tested again.
void Board::socMain() {
  UBoot uboot(line_, memory_, scenario_, &activity_);
  LinuxShell shell(line_, scenario_);
  bool first = true;
  for (; line_.interruption() != ConsoleLine::Interrupt::powerOff; line_.restart()) {
    bool bootLinux = false;
    if (first && scenario_.start == Start::silent) {
      while (line_.get()) {
      }  // hung: whatever comes is lost
    } else if (first && scenario_.start == Start::linuxShell) {
      (void)shell.run(true);
    } else {
      // Judged before the restart delay, and not on the first pass, which is a power-on and no
      // reset. bricked_ is not cleared afterwards.
      if (!first && installedBuild() == nullptr) {
        bricked_ = true;  // reset over a cut bootloader
      }
      if (!first && !line_.sleep(scenario_.timing.restart)) {
        continue;
      }
      line_.putNoise();
      const BootloaderBuild* build = installedBuild();
      if (!build) {
        while (line_.get()) {
        }  // no bootloader in flash: a brick stays silent
        continue;
      }
      // Only the first pass can begin at the prompt, silent or in Linux; a reset leads through the
      // bootloader whatever the scenario's start says.
      bool atPrompt = first && scenario_.start == Start::ubootPrompt;
      bootLinux = uboot.run(*build, atPrompt) == UBoot::Outcome::bootLinux;
    }
    first = false;
    if (bootLinux) {
      (void)shell.run(false);
    }
  }
}

}  // namespace zel::sim
