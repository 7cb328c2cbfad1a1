/*
 * Checks the two ways error_text turns a platform::Error into text. A key the catalogue holds is
 * rendered in the chosen language with the error's parameters filled in; for any other key the
 * error's detail is shown, or the bare key when there is no detail. The second way is driven with
 * errors raised by real failing platform calls, so the tests also touch the file system.
 */
#include "orvu_transport/error_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "orvu_transport/language_guard.hpp"
#include "platform/json.hpp"

namespace orvu_transport {
namespace {

using testing::LanguageGuard;
constexpr auto EN = Language::English;
constexpr auto DE = Language::German;

TEST(ErrorText, CatalogueKeysRenderWithTheirParametersInTheCurrentLanguage) {
  const auto e = platform::Error::make("ipc.fileNotWritten", {{"path", "/tmp/x.csv"}, {"error", "disk full"}},
                                       "write failed");
  EXPECT_EQ(error_text(e, EN), "File /tmp/x.csv not written: disk full");
  EXPECT_EQ(error_text(e, DE), "Datei /tmp/x.csv nicht geschrieben: disk full");
  // Without a language argument error_text follows the process-wide catalogue language, which the
  // guard pins until the end of the test.
  LanguageGuard guard(EN);
  EXPECT_EQ(error_text(e), "File /tmp/x.csv not written: disk full");
  EXPECT_EQ(error_text(platform::Error::make("tray.quit")), "Quit");
}

TEST(ErrorText, InternalKeysShowTheirDiagnosticElseTheKey) {
  // Real errors of the platform layer carry keys the catalogue does not hold.
  auto parsed = platform::json::parse("{\"a\": ]");
  ASSERT_FALSE(parsed.has_value());
  ASSERT_FALSE(catalog_has(parsed.error().key));
  EXPECT_EQ(error_text(parsed.error(), EN), parsed.error().detail);
  EXPECT_NE(error_text(parsed.error(), DE).find("line 1"), std::string::npos);

  // A write below a regular file fails however privileged the test runs.
  char blocker[] = "/tmp/orvu-error-text-XXXXXX";
  const int fd = ::mkstemp(blocker);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto target = std::filesystem::path(blocker) / "x.json";
  auto written = platform::json::write_file_atomic(target, "{}");
  // Removed before the assertions, since a failing ASSERT leaves the test at once; the array still
  // holds the path for the search below.
  std::filesystem::remove(blocker);
  ASSERT_FALSE(written.has_value());
  ASSERT_FALSE(catalog_has(written.error().key));
  const auto text = error_text(written.error(), DE);
  EXPECT_NE(text.find(blocker), std::string::npos) << text;
  EXPECT_NE(text.find("os error"), std::string::npos) << text;

  // With no detail given, the key is shown as it is and the parameter is dropped.
  EXPECT_EQ(error_text(platform::Error::make("some.internal", {{"a", "1"}}), EN), "some.internal");
}

}  // namespace
}  // namespace orvu_transport
