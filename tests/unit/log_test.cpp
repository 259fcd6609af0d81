/*
 * Checks how the logger filters records, lays out lines, decides on styling and writes to stderr.
 * Filter, layout and style tests pass explicit inputs to functions and compare what comes back.
 * The tests that write go through settings shared by the whole process: they install a filter,
 * capture stderr around the log calls and then examine the captured text. Each of them finally
 * installs the default filter, unstyled, so that a test running later does not inherit its filter.
 * Two small formattable types reveal when a record's arguments are really formatted.
 */
#include "logging/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

namespace log = wrenspeak::log;
using log::Level;
namespace target = log::target;

// Each row parses one filter and asks it about one level and target. As soon as one directive
// parses, a target that no directive covers is refused even at error level; the errors-only
// default is for filters without a usable directive. With "trace,wrenspeak_server=warn", an info
// record from main meets the longer prefix and is refused, while "some_library" is covered only by
// the bare trace and passes.
TEST(LogFilter, AdmitsByLongestTargetPrefix) {
  struct Case {
    const char* filter;
    Level level;
    std::string_view target;
    bool admitted;
  };
  const Case cases[] = {
      // Default: errors from every target, nothing else.
      {"", Level::error, target::crypto, true},
      {"", Level::error, "some_library", true},
      {"", Level::warn, target::crypto, false},
      {" , ", Level::warn, target::main, false},
      // A bare level applies everywhere.
      {"info", Level::info, target::server, true},
      {"info", Level::info, "some_library", true},
      {"info", Level::debug, target::server, false},
      // A target covers every target that begins with it, and nothing else.
      {"wrenspeak_server=info", Level::info, target::message_handler, true},
      {"wrenspeak_server=info", Level::info, target::database, false},
      {"wrenspeak_server=info", Level::error, "some_library", false},
      {"wrenspeak=info", Level::info, target::main, true},
      {"wrenspeak_server", Level::trace, target::crypto, true},
      {"wrenspeak_server::crypto=warn", Level::warn, target::crypto, true},
      {"wrenspeak_server::crypto=warn", Level::info, target::crypto, false},
      {"wrenspeak_server::crypto=warn", Level::error, target::server, false},
      // The longest covering target decides, in either order.
      {"wrenspeak_server=info,wrenspeak_server::server=error", Level::info, target::server, false},
      {"wrenspeak_server::server=error,wrenspeak_server=info", Level::info, target::server, false},
      {"wrenspeak_server::server=error,wrenspeak_server=info", Level::info, target::crypto, true},
      {"trace,wrenspeak_server=warn", Level::info, target::main, false},
      {"trace,wrenspeak_server=warn", Level::info, "some_library", true},
      {"warn,wrenspeak_server::crypto=off", Level::error, target::crypto, false},
      {"warn,wrenspeak_server::crypto=off", Level::warn, target::server, true},
      {"off", Level::error, target::main, false},
      // Level names in any case; blanks around parts are ignored.
      {"wrenspeak_server=INFO", Level::info, target::main, true},
      {"Warn", Level::warn, target::main, true},
      {" wrenspeak_server = Info , ", Level::info, target::server, true},
      // Target text is matched as written.
      {"Wrenspeak_Server=info", Level::info, target::main, false},
      // Only unparsable directives: the default applies.
      {"wrenspeak_server=loud", Level::error, target::main, true},
      {"wrenspeak_server=loud", Level::warn, target::main, false},
  };
  // The filter is parsed afresh for each row, so rows cannot affect one another. The streamed text
  // identifies the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(log::parse_filter(c.filter).admits(c.level, c.target), c.admitted)
        << '"' << c.filter << "\" " << log::level_name(c.level) << ' ' << c.target;
  }
}

// Splitting at the commas gives six directives: an unknown level, a good bare level, a target with
// a blank inside, two equals signs, a missing target and a missing level.
TEST(LogFilter, ReportsUnparsableDirectivesAndKeepsTheRest) {
  std::vector<std::string> rejected;
  // Only "info" survives, so the result must behave exactly like the filter "info": the bad parts
  // neither cancel it nor bring the default back.
  const auto filter =
      log::parse_filter("wrenspeak_server=loud,info,a b,x=y=warn,=warn,wrenspeak_server=", &rejected);
  // Rejected directives are expected in input order and with their text as written, so that a
  // warning can quote them.
  EXPECT_EQ(rejected, (std::vector<std::string>{"wrenspeak_server=loud", "a b", "x=y=warn", "=warn",
                                                "wrenspeak_server="}));
  EXPECT_TRUE(filter.admits(Level::info, target::main));
  EXPECT_FALSE(filter.admits(Level::debug, target::main));
}

TEST(LogFilter, WarnsOnceForEachUnparsableDirectiveAtStart) {
  ::setenv(log::filter_variable, "bogus=loud,wrenspeak_server::crypto=warn", 1);
  // The capture has to start before the initialisation, because that call is what prints the
  // warnings.
  testing::internal::CaptureStderr();
  log::init_from_environment();
  const auto warnings = testing::internal::GetCapturedStderr();
  ::unsetenv(log::filter_variable);

  EXPECT_NE(warnings.find("bogus=loud"), std::string::npos);
  // One newline means one warning line: the bad directive is reported once and the good one beside
  // it causes no output.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  EXPECT_TRUE(log::enabled(Level::warn, target::crypto));
  // The surviving directive covers crypto alone, so even an error from the server target is
  // refused here.
  EXPECT_FALSE(log::enabled(Level::error, target::server));
  // The installed filter outlives the test, so the default is put back by hand; unsetting the
  // variable does not change a filter already in force.
  log::init(log::parse_filter(""), false);
}

// Counts how often it is formatted, to show rejected records are never formatted.
struct Counted {
  // A pointer, because the formatter receives the object as const and the tally has to remain
  // readable in the test afterwards.
  int* count;
};

}  // namespace

// A specialisation of a fmt template cannot be declared inside the unnamed namespace, which is why
// that namespace is closed before this point and reopened after it. Parsing of the format
// specification is inherited from the int formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    // The count goes up before it is printed, so the first formatting shows 1. The expected "now:
    // 1" in the write test relies on this.
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace {

TEST(LogWrite, WritesOnlyAdmittedRecords) {
  // Of the three records below, only the first passes: the second comes from a target without a
  // directive, and the third is from the right target but below warn.
  log::init(log::parse_filter("wrenspeak_server::crypto=warn"), false);
  int formatted = 0;
  testing::internal::CaptureStderr();
  log::warn(target::crypto, "JWT: Token expired (exp: {}, now: {})", 5, Counted{&formatted});
  log::error(target::server, "Connection error for {}: {}", "abcd1234", Counted{&formatted});
  log::info(target::crypto, "{}", Counted{&formatted});
  const auto out = testing::internal::GetCapturedStderr();
  log::init(log::parse_filter(""), false);

  // Three records carry the same counter, so a total of 1 shows that the two refused ones were
  // turned away before their arguments were formatted.
  EXPECT_EQ(formatted, 1);
  // The real clock stamps this record, so the search begins at the blank after the timestamp.
  EXPECT_NE(out.find(" WARN  wrenspeak_server::crypto] JWT: Token expired (exp: 5, now: 1)\n"),
            std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.front(), '[');
}

// The 999 milliseconds are there to catch rounding: the layout test expects 09:30:00Z, so the
// fraction must be cut off and not carried into the next second.
const auto fixed_time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} +
                        std::chrono::hours{9} + std::chrono::minutes{30} +
                        std::chrono::milliseconds{999};

// Level names are padded to five columns so that the targets line up, and each further line of a
// message is indented by four blanks.
TEST(LogFormat, LineLayout) {
  struct Case {
    Level level;
    std::string_view message;
    std::string expected;
  };
  const Case cases[] = {
      {Level::info, "Database connected successfully.",
       "[2026-12-14T09:30:00Z INFO  wrenspeak_server] Database connected successfully.\n"},
      {Level::warn, "w", "[2026-12-14T09:30:00Z WARN  wrenspeak_server] w\n"},
      {Level::error, "e", "[2026-12-14T09:30:00Z ERROR wrenspeak_server] e\n"},
      {Level::debug, "d", "[2026-12-14T09:30:00Z DEBUG wrenspeak_server] d\n"},
      {Level::trace, "t", "[2026-12-14T09:30:00Z TRACE wrenspeak_server] t\n"},
      {Level::info, "one\ntwo\nthree",
       "[2026-12-14T09:30:00Z INFO  wrenspeak_server] one\n    two\n    three\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log::format_line(c.level, target::main, c.message, fixed_time, false), c.expected);
}

// Splits a styled line into its visible text and the text shown under each
// non-reset SGR sequence, keyed by the sequence's parameters.
struct Styled {
  std::string plain;
  // In the order the sequences appear. Text outside any style is found only in the plain string.
  std::vector<std::pair<std::string, std::string>> spans;  // parameters, text
};

// Walks the line once, either skipping a whole escape sequence or copying one character. For
// "\x1b[32mINFO\x1b[0m]" it returns the plain text "INFO]" and one span, "32" with "INFO".
Styled split_styles(const std::string& line) {
  Styled out;
  bool open = false;
  for (std::size_t i = 0; i < line.size();) {
    if (line.compare(i, 2, "\x1b[") == 0) {
      const auto end = line.find('m', i);
      const auto params = line.substr(i + 2, end - i - 2);
      // A sequence without parameters is a reset too, just like "0".
      open = params != "0" && !params.empty();
      // A style that begins before the previous one was reset gets its own span, and the text that
      // follows goes to the newest span.
      if (open) out.spans.emplace_back(params, "");
      i = end + 1;
      continue;
    }
    out.plain += line[i];
    if (open) out.spans.back().second += line[i];
    ++i;
  }
  return out;
}

// Compares whole items between semicolons, so "1" is found in "1;31" but not in "31", where a
// plain substring search would wrongly succeed.
bool has_parameter(const std::string& params, const std::string& wanted) {
  std::string item;
  // Runs one step past the end, so that the last item is compared although no semicolon follows
  // it.
  for (std::size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || params[i] == ';') {
      if (item == wanted) return true;
      item.clear();
    } else {
      item += params[i];
    }
  }
  return false;
}

TEST(LogFormat, StyledLineColoursOnlyLevelAndBrackets) {
  struct Case {
    Level level;
    // Every listed parameter has to be present, in any order; extra ones are tolerated.
    std::vector<std::string> colour;  // SGR parameters the level name must carry
  };
  const Case cases[] = {{Level::error, {"31", "1"}}, {Level::warn, {"33"}}, {Level::info, {"32"}},
                        {Level::debug, {"34"}},      {Level::trace, {"36"}}};
  for (const auto& c : cases) {
    const auto styled = format_line(c.level, target::server, "msg\nnext", fixed_time, true);
    const auto parts = split_styles(styled);
    // With its sequences taken out, the styled line must equal the unstyled one byte for byte,
    // including the indented second line.
    EXPECT_EQ(parts.plain, format_line(c.level, target::server, "msg\nnext", fixed_time, false));
    // Fatal on a mismatch, because the checks below index the three spans: opening bracket, level,
    // closing bracket. A coloured target or message would add a span and fail here.
    ASSERT_EQ(parts.spans.size(), 3u) << styled;
    EXPECT_EQ(parts.spans[0].second, "[");
    EXPECT_EQ(parts.spans[2].second, "]");
    // The padding blanks may share the level's colour; nothing else may.
    auto level_text = parts.spans[1].second;
    while (!level_text.empty() && level_text.back() == ' ') level_text.pop_back();
    EXPECT_EQ(level_text, log::level_name(c.level));
    for (const auto& p : c.colour) EXPECT_TRUE(has_parameter(parts.spans[1].first, p)) << styled;
    EXPECT_EQ(parts.spans[0].first, parts.spans[2].first);
  }
}

// The rows fix an order of precedence. "always" and "never" win over everything; any other style,
// known or not, acts like "auto". A non-empty NO_COLOR then beats CLICOLOR_FORCE, which in turn
// can turn styling on without a console unless it is "0". Otherwise a console is needed, and
// TERM=dumb or CLICOLOR=0 turns styling off.
TEST(LogStyle, Decision) {
  struct Case {
    // In this and the other string fields, null stands for a variable that is not set, which is
    // different from an empty one.
    const char* style;
    bool console;
    const char* no_color;
    const char* clicolor_force;
    const char* clicolor;
    const char* term;
    bool styled;
  };
  const Case cases[] = {
      {"always", false, "1", nullptr, "0", "dumb", true},
      {"never", true, nullptr, "1", "1", "xterm", false},
      {nullptr, true, nullptr, nullptr, nullptr, "xterm", true},
      {nullptr, false, nullptr, nullptr, nullptr, "xterm", false},
      {"auto", true, nullptr, nullptr, nullptr, "xterm-256color", true},
      {"bogus", false, nullptr, nullptr, nullptr, "xterm", false},
      {"bogus", true, nullptr, nullptr, nullptr, "xterm", true},
      {"auto", true, "1", nullptr, nullptr, "xterm", false},
      {"auto", true, "", nullptr, nullptr, "xterm", true},  // an empty NO_COLOR does not count
      {"auto", false, nullptr, "1", nullptr, "xterm", true},
      {"auto", false, nullptr, "0", nullptr, "xterm", false},
      {"auto", true, "1", "1", nullptr, "xterm", false},
      {"auto", true, nullptr, nullptr, nullptr, "dumb", false},
      {"auto", true, nullptr, nullptr, "0", "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::decide_style(c.style, c.console, c.no_color, c.clicolor_force, c.clicolor,
                                c.term),
              c.styled)
        << (c.style ? c.style : "(unset)") << " console=" << c.console
        << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
        << " CLICOLOR_FORCE=" << (c.clicolor_force ? c.clicolor_force : "(unset)")
        << " CLICOLOR=" << (c.clicolor ? c.clicolor : "(unset)") << " TERM=" << c.term;
  }
}

}  // namespace

namespace {
struct Throwing {};
}  // namespace

template <>
struct fmt::formatter<Throwing> : fmt::formatter<int> {
  // The return type is spelled out because the body only throws: with plain auto it would be
  // deduced as void, which is not the iterator that fmt expects.
  auto format(const Throwing&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::runtime_error("cannot format");
  }
};

namespace {

TEST(LogWrite, FormattingFailureDropsTheRecord) {
  // Info has to be admitted here. Under the default filter the record would be refused before
  // formatting, and the test would pass without reaching the throw.
  log::init(log::parse_filter("info"), false);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log::info(target::main, "{}", Throwing{}));
  const auto out = testing::internal::GetCapturedStderr();
  log::init(log::parse_filter(""), false);
  // Nothing at all may appear, not even the start of a line, and the exception must not reach the
  // caller.
  EXPECT_EQ(out, "");
}

}  // namespace
