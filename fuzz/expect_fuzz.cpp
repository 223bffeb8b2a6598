// Fuzz target: the board's text as the expect engine sees it, against the board dialogue's own
// patterns (flashing/batches.h), and the engine's text helpers.
//
// The input is 8 bytes that choose the cases' tags, retry budgets and send texts, 2 bytes that
// cut the rest in two, then the board's text: the first part for expectSwitchCase, the second
// for the expectation of a prompt whose name the first part gave. One session lives for the whole
// run; each part of the text reaches it through its Out stream and is pending in full when an
// expectation with a time-out of 0 starts, so what the expectation does is known in advance,
// and no input waits for a clock: the time-out has passed at the first look. The tables' patterns
// go through expect and expectSwitchCase, not expectBatch, which pauses before every step.
// Checks:
//  - expectSwitchCase over one case per dialogue pattern takes the case, reports the match
//    (whole match and groups, "" for a group not taking part), consumes the text and sends the
//    expanded send text exactly as a plain reading of the engine's rules predicts from RE2's own
//    answer for each pattern, for every tag and retry budget;
//  - the patterns that the dialogue builds from the board's words (its prompt name, its stop
//    word) always compile, and Expect finds in the second part what RE2 finds there;
//  - %q quoting gives printable ASCII that reads back as the text; send-text expansion leaves a
//    text without backslashes, or a match without groups, as it is.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "expect/batch.h"
#include "expect/session.h"
#include "expect/text.h"
#include "flashing/batches.h"

using namespace zel::expect;
using namespace std::chrono_literals;
using zel::Error;
using zel::Result;

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "expect_fuzz: %s\n", what);
    std::abort();
  }
}

// The longest the harness waits for one of the session's tasks: far beyond what a step takes,
// so that a task that never comes back shows as a finding rather than as a hang.
constexpr auto kTaskLimit = 10s;

// The far end's text: post() hands a part to the session's reader task and returns once the
// reader has stored it, that is, once the task asks for more.
class BoardText final : public zel::Reader {
 public:
  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    if (pos_ == text_.size()) {
      asked_ = posted_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return pos_ < text_.size(); });
    }
    std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

  void post(std::string_view text) {
    if (text.empty()) {
      return;
    }
    std::unique_lock lock(mu_);
    waitForReader(lock);
    text_ = std::string(text);
    pos_ = 0;
    ++posted_;
    cv_.notify_all();
    waitForReader(lock);
  }

 private:
  void waitForReader(std::unique_lock<std::mutex>& lock) {
    check(cv_.wait_for(lock, kTaskLimit, [&] { return asked_ == posted_; }),
          "the reader task did not take the text");
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string text_;
  std::size_t pos_ = 0;
  std::uint64_t posted_ = 0;  // texts posted
  // posted_ when the reader last asked for more, having stored all before; none before its start
  std::uint64_t asked_ = ~std::uint64_t{0};
};

// What the session sends to the board.
class Sent final : public zel::WriteCloser {
 public:
  Result write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    texts_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  Result close() override { return {}; }

  // The texts written since the last call, once there are `count` of them.
  std::vector<std::string> take(std::size_t count) {
    std::unique_lock lock(mu_);
    check(cv_.wait_for(lock, kTaskLimit, [&] { return texts_.size() >= count; }),
          "a sent text did not reach the board");
    return std::exchange(texts_, {});
  }

 private:
  std::mutex mu_;  // guards texts_
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

class Discard final : public zel::Writer {
 public:
  Result write(std::string_view bytes) override {
    check(!bytes.empty() && bytes.back() == '\n', "a verbose line without its end");
    return {};
  }
};

struct Engine {
  BoardText board;
  Sent sent;
  Discard verbose;
  SpawnOptions options;
  std::mutex never;  // Wait blocks on these; being never destroyed, exit() does not wait
  std::condition_variable forever;
  std::unique_ptr<Session> session;
};

// One session for the whole run, never destroyed: its tasks wait for text until the process
// ends.
Engine& engine() {
  static Engine* e = [] {
    auto* made = new Engine;
    made->options.in = &made->sent;
    made->options.out = &made->board;
    made->options.wait = [made] {
      std::unique_lock lock(made->never);
      made->forever.wait(lock, [] { return false; });
      return Result{};
    };
    made->options.close = [] { return Result{}; };
    made->options.check = [] { return true; };
    auto spawned = spawn(&made->options, 1s, {Verbose(true), VerboseWriter(&made->verbose)});
    check(spawned.has_value(), "spawn failed");
    made->session = std::move(spawned->session);
    return made;
  }();
  return *e;
}

struct Pattern {
  std::string source;
  std::shared_ptr<const RE2> re;
};

// Every expectation of the dialogue's tables, with the values a run has.
const std::vector<Pattern>& dialoguePatterns() {
  static const std::vector<Pattern> kPatterns = [] {
    using namespace zel::flashing;
    const ImageFile bootloader{"kestrel.bin", 262144};
    const ImageFile image{"sysupgrade.bin", 6946820};
    std::vector<BatchTable> tables = {
        rebootBatch(),
        autobootBatch(),
        promptCheckBatch("zel"),
        addressBatch("192.168.1.2", "192.168.1.1", "ar7240>"),
        bootloaderWriteBatch(kBoardFlash, "ar7240>", bootloader),
        bootloaderCheckBatch(kBoardFlash, "ar7240>", bootloader),
        environmentEraseBatch(kBoardFlash),
        consoleCheckBatch("ar7240>"),
        installedCountdownBatch(),
        installedBootloaderBatch(kBoardFlash, "zel", "Zel"),
        boardNameBatch(kBoardFlash, "Zel"),
        systemImageBatch(kBoardFlash, "Zel", image),
        systemImageCheckBatch(kBoardFlash, image),
        bootSystemBatch(),
    };
    std::vector<Pattern> patterns;
    for (const BatchTable& table : tables) {
      for (const Step& step : table.steps) {
        if (step.kind != Step::Kind::expect) {
          continue;
        }
        // The pattern that passes the step, and the board's other answers to it.
        std::vector<std::string> sources = {step.text};
        for (const Answer& answer : step.answers) {
          sources.push_back(answer.pattern);
        }
        for (const std::string& source : sources) {
          bool known = false;
          for (const Pattern& p : patterns) {
            known = known || p.source == source;
          }
          if (known) {
            continue;
          }
          auto re = std::make_shared<const RE2>(source, RE2::Quiet);
          check(re->ok(), "a pattern of the dialogue does not compile");
          patterns.push_back({source, std::move(re)});
        }
      }
    }
    return patterns;
  }();
  return kPatterns;
}

// RE2's own answer: the leftmost-first match, whole and by group ("" for a group not taking
// part); nothing without a match.
std::optional<std::vector<std::string>> reference(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, parts.data(), groups + 1)) {
    return std::nullopt;
  }
  std::vector<std::string> match;
  for (const re2::StringPiece& part : parts) {
    if (part.data() != nullptr) {
      check(part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size(),
            "a match lies outside the text");
    }
    match.emplace_back(part.data() ? std::string(part) : std::string());
  }
  return match;
}

// One case as the input sets it up, and what the engine is predicted to do with it.
struct CaseSetup {
  int tag;
  int retries;
  std::string send;
  std::uint32_t code;
};

// The send texts of the cases that send one: one case in 16. A send waits for the engine's writer
// task to wake up, which costs more than the rest of an input.
constexpr const char* kSendTexts[] = {"\\1 \\\\1 \\2\\3\n", "\\\\\\1\\10"};

struct Prediction {
  std::string output;
  std::vector<std::string> match;
  int index = -1;
  std::optional<Error> err;  // "timeout" stands for any time-out error
  std::vector<std::string> sends;
};

Prediction predict(std::vector<CaseSetup> setups, const std::vector<Pattern>& patterns,
                   const std::string& text) {
  for (std::size_t i = 0; i < setups.size(); ++i) {
    std::optional<std::vector<std::string>> match = reference(*patterns[i].re, text);
    if (!match) {
      continue;
    }
    CaseSetup& c = setups[i];
    if (c.tag == TagNext && !(c.retries-- > 0)) {
      continue;
    }
    Prediction p{text, *match, static_cast<int>(i), std::nullopt, {}};
    std::string send = c.send;
    if (match->size() > 1 && !send.empty()) {
      send = expandSendText(send, *match);
    }
    if (!send.empty()) {
      p.sends.push_back(send);
    }
    const bool goesOn = c.tag == TagNext || (c.tag == TagContinue && c.retries-- > 0);
    if (goesOn) {
      // Everything was consumed; the next wait finds nothing and the timer ends the call.
      return {"", {}, -1, Error::timeout(0ns), std::move(p.sends)};
    }
    if (c.tag > TagNone) {
      p.err = Error::status(kCodeUnknown, "");
    } else if (c.code != kCodeOK) {
      p.err = Error::status(c.code, "case failed");
    }
    return p;
  }
  return {text, {}, -1, Error::timeout(0ns), {}};
}

void checkSwitchCase(std::uint64_t seed, const std::string& text) {
  Engine& e = engine();
  const std::vector<Pattern>& patterns = dialoguePatterns();
  std::vector<CaseSetup> setups;
  CaseList cases;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::uint64_t bits = seed >> ((3 * i) % 56);
    CaseSetup c{static_cast<int>(bits & 7), static_cast<int>((bits >> 3) & 3) - 1,
                (bits >> 5) % 32 < 2 ? kSendTexts[(bits >> 5) % 32] : "",
                (bits >> 10) & 1 ? 3u : kCodeOK};
    setups.push_back(c);
    auto tag = [c] { return TagStatus{static_cast<Tag>(c.tag), Status{c.code, "case failed"}}; };
    cases.push_back(std::make_shared<Case>(patterns[i].re, c.send, tag, c.retries));
  }
  const Prediction p = predict(setups, patterns, text);

  e.board.post(text);
  SwitchCaseResult r = e.session->expectSwitchCase(cases, 0ns);
  check(r.output == p.output, "the gathered text is not the text");
  check(r.index == p.index, "another case was taken");
  check(r.match == p.match, "the match differs from RE2's");
  check(r.err.has_value() == p.err.has_value(), "an error where none was due, or none");
  if (p.err) {
    check(r.err->kind() == p.err->kind(), "an error of another kind");
    check(r.err->code() == p.err->code(), "an error with another code");
  }
  check(e.sent.take(p.sends.size()) == p.sends, "other texts were sent");
}

// The dialogue reads the prompt name and the stop word from the board's text and builds
// patterns and commands from them.
void checkWordsFromBoard(const std::string& first, const std::string& second) {
  using namespace zel::flashing;
  static const RE2 promptName(promptCheckBatch("zel").steps.back().text);  // the name in group 1
  static const RE2 autoboot{std::string(kAutobootPattern)};
  std::string name;
  if (!RE2::PartialMatch(first, promptName, &name)) {
    return;
  }
  std::string word;
  std::string stopWith, enter;
  if (RE2::PartialMatch(first, autoboot, nullptr, &stopWith, &enter)) {
    word = enter.empty() ? stopWith : enter;
  }

  Engine& e = engine();
  std::vector<BatchTable> tables = {
      addressBatch("10.0.0.2", "10.0.0.1", name + ">"),
      bootloaderWriteBatch(kBoardFlash, name + ">", {"kestrel.bin", 1}),
      installedBootloaderBatch(kBoardFlash, word, "Zel"),
      promptCheckBatch(word),
  };
  bool expected = false;
  for (const BatchTable& table : tables) {
    for (const Step& step : table.steps) {
      if (step.kind == Step::Kind::send) {
        check(!step.text.empty() && step.text.back() == '\n', "a command without its line end");
        continue;
      }
      bool fixed = false;  // the same for every board, and checked once
      for (const Pattern& p : dialoguePatterns()) {
        fixed = fixed || p.source == step.text;
      }
      if (fixed && expected) {
        continue;
      }
      RE2 re(step.text, RE2::Quiet);
      check(re.ok(), "a pattern built from the board's words does not compile");
      if (!expected) {
        // The first of them: the prompt after the first setenv.
        expected = true;
        e.board.post(second);
        ExpectResult r = e.session->expect(re, 0ns);
        check(r.output == second, "Expect gathered other text");
        std::optional<std::vector<std::string>> match = reference(re, second);
        check(match ? r.ok() && r.match == *match : r.err && r.err->isTimeout(),
              "Expect disagrees with RE2");
      }
    }
  }
}

// Reads back a %q quoted text.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
    return std::nullopt;
  }
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      if (q[i] == '"') {
        return std::nullopt;
      }
      out += q[i];
      continue;
    }
    if (++i == q.size()) {
      return std::nullopt;
    }
    switch (q[i]) {
      case '"':
      case '\\':
        out += q[i];
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x': {
        if (i + 2 >= q.size()) {
          return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

void checkText(const std::string& text, const std::string& other) {
  std::string q = quote(text);
  for (char c : q) {
    check(c >= 0x20 && c <= 0x7e, "quoting left a byte outside printable ASCII");
  }
  check(unquote(q) == text, "quoted text does not read back");
  check(quote(std::vector<std::string>{text, other}) == "[" + q + " " + quote(other) + "]",
        "a quoted list is not its quoted items");

  check(expandSendText(text, {other}) == text, "expansion without groups changed the text");
  if (text.find('\\') == std::string::npos) {
    check(expandSendText(text, {other, other, other}) == text, "expansion without \\ changed");
  }
  // Groups without backslashes: \k and \\k are all that can change.
  std::string groups = other.substr(0, 16);
  std::erase(groups, '\\');
  (void)expandSendText(text.substr(0, 512), {"", groups, "", groups});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // An expectation with a time-out of 0 still waits for its timer: without slack (inherited by
  // the session's tasks) that wait ends at once instead of some 50 us later.
#ifdef __linux__
  static const bool slackless = prctl(PR_SET_TIMERSLACK, 1UL) == 0;
  (void)slackless;
#endif
  if (size < 10) {
    return 0;
  }
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) {
    seed = (seed << 8) | bytes[i];
  }
  const std::string text(reinterpret_cast<const char*>(bytes + 10), size - 10);
  const std::size_t cut = (std::size_t{bytes[8]} << 8 | bytes[9]) % (text.size() + 1);
  const std::string first = text.substr(0, cut);
  const std::string second = text.substr(cut);

  checkSwitchCase(seed, first);
  checkWordsFromBoard(first, second);
  checkText(first, second);
  return 0;
}
