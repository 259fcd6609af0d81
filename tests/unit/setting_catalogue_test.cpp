// The setting catalogue against the README's table, and the --help text
// built from it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "startup/setting_catalogue.hpp"
#include "startup/usage.hpp"

using wrenspeak::startup::setting_catalogue;
using wrenspeak::startup::usage_text;

namespace {

// Removes the backticks first, then trims spaces at both ends, so " `on` " becomes "on". A cell
// with nothing else in it gives an empty string.
std::string without_backticks(std::string cell) {
  std::erase(cell, '`');
  const auto first = cell.find_first_not_of(' ');
  const auto last = cell.find_last_not_of(' ');
  return first == std::string::npos ? "" : cell.substr(first, last - first + 1);
}

// Name and default of each row of the first table under "## Settings".
std::vector<std::pair<std::string, std::string>> readme_settings() {
  // If the file cannot be opened, the loop ends at once and no rows are returned.
  std::ifstream readme(std::string(WRENSPEAK_SOURCE_DIR) + "/README.md");
  std::vector<std::pair<std::string, std::string>> rows;
  std::string line;
  bool in_section = false;
  while (std::getline(readme, line)) {
    // A deeper heading such as "### " does not match this prefix and leaves the section as it was.
    if (line.starts_with("## ")) in_section = line == "## Settings";
    if (!rows.empty() && !line.starts_with("|")) break;
    // The backtick keeps out a plain header row and the dashes under it.
    if (!in_section || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Without dropping the leading bar, the first cell would be empty and names would land in the
    // second.
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(without_backticks(cell));
    if (cells.size() >= 2) rows.emplace_back(cells[0], cells[1]);
  }
  return rows;
}

}  // namespace

TEST(SettingCatalogue, NamesTheReadmeTablesSettingsAndDefaults) {
  std::vector<std::pair<std::string, std::string>> catalogue;
  for (const auto& setting : setting_catalogue())
    catalogue.emplace_back(setting.name, setting.default_value);
  // Comparing vectors makes the order of the settings count as well as their content.
  EXPECT_EQ(catalogue, readme_settings());
}

TEST(SettingCatalogue, HelpListsEverySettingWithinEightyColumns) {
  const auto text = usage_text();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << line;
  for (const auto& setting : setting_catalogue()) {
    // The line break and the " (" pin both ends of the name, so a longer name containing it does
    // not match.
    const std::string entry = "\n  " + std::string(setting.name) + " (";
    EXPECT_NE(text.find(entry), std::string::npos) << setting.name;
    // The meaning must stand unwrapped on one line; after six spaces, the limit of 80 leaves it 74
    // bytes.
    EXPECT_NE(text.find("\n      " + std::string(setting.meaning) + "\n"), std::string::npos)
        << setting.name;
  }
}
