// docs/board-dialogue.md shows every table of the board dialogue; this test reads its tables and
// holds them to flashing/batches.h's, so that the page cannot drift from what the board is sent.
//
// A cell of the page's "Text" column is a sum of terms joined by " + ": a literal in backticks,
// or a value of the dialogue (`serverIp`, "size in decimal", ...), which the test fills in with
// the values of the table it compares. Whatever follows the last term explains it and is not
// compared.
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "flashing/batches.h"
#include "flashing/flash_map.h"

namespace zel::flashing {
namespace {

// One table of the page: its steps as (kind, text) rows, and the line it starts on.
struct PageTable {
  int line = 0;
  std::vector<std::pair<Step::Kind, std::string>> rows;
};

// The cells of a table row "| a | b | c |", without the blanks around them; a "\|" stays in its
// cell.
std::vector<std::string> cellsOf(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  bool code = false;
  for (std::size_t i = line.find('|') + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') {
      code = !code;
    }
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
      continue;
    }
    if (c == '|' && !code) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
      cell.clear();
      continue;
    }
    cell += c;
  }
  return cells;
}

// Every "| # | Step | Text |" table of the page, in its order; `texts` still as written.
std::vector<std::pair<int, std::vector<std::vector<std::string>>>> stepTables(std::istream& page) {
  std::vector<std::pair<int, std::vector<std::vector<std::string>>>> tables;
  std::string line;
  int number = 0;
  bool inTable = false;
  while (std::getline(page, line)) {
    ++number;
    const auto start = line.find_first_not_of(' ');
    const std::string_view text =
        start == std::string::npos ? std::string_view() : std::string_view(line).substr(start);
    if (text.starts_with("| # | Step | Text |")) {
      tables.push_back({number, {}});
      inTable = true;
      continue;
    }
    if (!inTable || !text.starts_with("|")) {
      inTable = false;
      continue;
    }
    if (text.starts_with("|---")) {
      continue;
    }
    tables.back().second.push_back(cellsOf(text));
  }
  return tables;
}

// A literal of the page as the board gets it: "\n" a line feed, "\r" a carriage return, "\x03"
// the byte of Ctrl-C.
std::string unescaped(std::string_view literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.substr(i).starts_with("\\x03")) {
      out += '\x03';
      i += 3;
      continue;
    }
    if (literal[i] == '\\' && i + 1 < literal.size() &&
        (literal[i + 1] == 'n' || literal[i + 1] == 'r')) {
      out += literal[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += literal[i];
    }
  }
  return out;
}

using Values = std::map<std::string, std::string, std::less<>>;

// The cell `text` summed up with `values`: each term a value's name in backticks or in words, or
// a literal in backticks.
std::string evaluate(std::string text, const Values& values) {
  // The values written in words, as the page writes them.
  static const std::vector<std::pair<std::string, std::string>> kWords = {
      {"the prompt (`promptName` + `>`)", "`promptName` + `>`"},
      {"`targetBoard` quoted (`RE2::QuoteMeta`)", "`quotedBoard`"},
      {"size in decimal", "`size`"},
      {"size in hexadecimal", "`sizeHex`"},
      {"address in hexadecimal", "`addressHex`"},
      {"system image name", "`imageName`"},
      {"the stop word", "`stopWord`"},
      {"the file's CRC-32", "`imageCrc`"},
  };
  for (const auto& [words, name] : kWords) {
    for (auto at = text.find(words); at != std::string::npos; at = text.find(words)) {
      text.replace(at, words.size(), name);
    }
  }
  std::string sum;
  std::string_view rest = text;
  while (rest.starts_with('`')) {
    const auto close = rest.find('`', 1);
    if (close == std::string_view::npos) {
      break;
    }
    const std::string_view term = rest.substr(1, close - 1);
    const auto value = values.find(term);
    sum += value != values.end() ? value->second : unescaped(term);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(" + `")) {
      break;  // the rest explains the text
    }
    rest.remove_prefix(3);
  }
  return sum;
}

TEST(BoardDialoguePage, TablesAreTheBatchesTheBoardGets) {
  std::ifstream page(ZELFLASH_BOARD_DIALOGUE_PAGE);
  ASSERT_TRUE(page) << ZELFLASH_BOARD_DIALOGUE_PAGE;
  const auto tables = stepTables(page);

  // The page's own examples: the board's flash, the images of its examples, the installed
  // bootloader's prompt where the table runs there and an old one's elsewhere.
  const ImageFile bootloader{"u-boot-kestrel-lede.bin", 196608, 0x1a2b3c4d};
  const ImageFile system{"ledezel-sysupgrade.bin", 6946820, 0x5e6f7a8b};
  const Values common = {{"serverIp", "10.0.0.5"},
                         {"boardIp", "10.0.0.24"},
                         {"promptName", "ar7240"},
                         {"targetBoard", "Zel.Pro"},
                         {"quotedBoard", RE2::QuoteMeta("Zel.Pro")},
                         {"stopCommand", "tpl"},
                         {"stopWord", "hover"}};
  const auto with = [&](Values more) {
    more.insert(common.begin(), common.end());
    return more;
  };
  const Values ofBootloader = with({{"size", "196608"},
                                    {"sizeHex", "30000"},
                                    {"addressHex", "9f000000"},
                                    {"imageName", bootloader.name},
                                    {"imageCrc", "1a2b3c4d"}});
  const Values ofSystem = with({{"size", "6946820"},
                                {"sizeHex", "6a0004"},
                                {"addressHex", "9f050000"},
                                {"imageName", system.name},
                                {"imageCrc", "5e6f7a8b"}});
  const struct {
    const char* name;
    BatchTable batch;
    Values values;
  } expected[] = {
      {"reboot", rebootBatch(), common},
      {"wake", wakeBatch(), common},
      {"listen", listenBatch(), common},
      {"interrupt", interruptBatch(), common},
      {"sectors", bootloaderSectorsBatch(kBoardFlash, "ar7240>"), common},
      {"autoboot stop", autobootBatch(), common},
      {"prompt check", promptCheckBatch("tpl"), common},
      {"board name line", boardNameLineBatch(kBoardFlash), common},
      {"board name", boardNameBatch(kBoardFlash, "Zel.Pro"), common},
      {"system image", systemImageBatch(kBoardFlash, "Zel.Pro", system), ofSystem},
      {"boot", bootSystemBatch(), common},
      {"read-back", bootloaderCheckBatch(kBoardFlash, "ar7240>", bootloader), ofBootloader},
      {"address set-up", addressBatch("10.0.0.5", "10.0.0.24", "ar7240>"), common},
      {"bootloader write", bootloaderWriteBatch(kBoardFlash, "ar7240>", bootloader), ofBootloader},
      {"bootloader erase", bootloaderEraseBatch(kBoardFlash), ofBootloader},
      {"comparison", compareBatch(0x9f000000, bootloader, "ar7240>"), ofBootloader},
      {"environment erase", environmentEraseBatch(kBoardFlash), common},
      {"installed countdown", installedCountdownBatch(), common},
      {"installed set-up", installedBootloaderBatch(kBoardFlash, "hover", "Zel.Pro"), common},
      {"abort", abortBatch(std::chrono::seconds(10)), common},
      {"flash work's end", flashWorkEndBatch(std::chrono::seconds(30)), common},
  };
  ASSERT_EQ(tables.size(), std::size(expected)) << "the page's tables of steps";
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const auto& [line, rows] = tables[t];
    const auto& want = expected[t];
    SCOPED_TRACE(fmt::format("the {} table, line {} of the page", want.name, line));
    ASSERT_EQ(rows.size(), want.batch.steps.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Step& step = want.batch.steps[i];
      ASSERT_EQ(rows[i].size(), 3u) << "row " << i + 1;
      EXPECT_EQ(rows[i][0], std::to_string(i + 1));
      EXPECT_EQ(rows[i][1], step.kind == Step::Kind::send ? "send" : "expect") << "row " << i + 1;
      EXPECT_EQ(evaluate(rows[i][2], want.values), step.text)
          << "row " << i + 1 << ": " << rows[i][2];
    }
  }
}

}  // namespace
}  // namespace zel::flashing
