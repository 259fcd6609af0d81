// The e2e tests fail when the server they drive hits a sanitizer: this is
// how they tell a report from the server's own log lines.

#include <gtest/gtest.h>

#include "support/server_process.hpp"

using wrenspeak::testkit::find_sanitizer_report;

TEST(SanitizerReport, FoundInServerOutput) {
  const std::pair<const char*, const char*> reports[] = {
      {"==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020", "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020"},
      {"==1==ERROR: LeakSanitizer: detected memory leaks", "==1==ERROR: LeakSanitizer: detected memory leaks"},
      {"==================\nWARNING: ThreadSanitizer: data race (pid=7)", "WARNING: ThreadSanitizer: data race (pid=7)"},
      {"src/x.cpp:12:5: runtime error: signed integer overflow", "src/x.cpp:12:5: runtime error: signed integer overflow"},
      {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/x.cpp:12:5", "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/x.cpp:12:5"},
  };
  for (const auto& [output, line] : reports) {
    const std::string text = std::string("[2026-12-14T09:30:00Z INFO  wrenspeak_server] Starting\n") + output + "\n";
    EXPECT_EQ(find_sanitizer_report(text), line) << output;
  }
}

TEST(SanitizerReport, LogLinesQuotingClientsAreNotReports) {
  // A client can put any text into a logged decoder error.
  EXPECT_EQ(find_sanitizer_report(
                "[2026-12-14T09:30:00Z WARN  wrenspeak_server::server] Invalid message from 0a1b2c3d: "
                "runtime error: ERROR: AddressSanitizer WARNING: ThreadSanitizer\n"),
            std::nullopt);
  EXPECT_EQ(find_sanitizer_report(""), std::nullopt);
}
