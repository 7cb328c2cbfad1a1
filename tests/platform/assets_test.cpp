/*
 * Decodes each embedded interface file and compares its length with the recorded one, then tries
 * the decoder on bad input and checks path lookup and the content type chosen by file extension.
 */
#include "platform/assets.hpp"

#include <gtest/gtest.h>

using namespace platform::assets;

TEST(Assets, EmbeddedInterfaceDecodes) {
  auto files = embedded_files();
  ASSERT_EQ(files.size(), 4u) << "page, main module, lazy module, stylesheet";
  EXPECT_EQ(files[0].path, "/index.html");
  for (const auto& f : files) {
    auto body = decode_brotli(f.brotli, f.size);
    ASSERT_TRUE(body) << f.path;
    EXPECT_EQ(body->size(), f.size) << f.path;
  }
  auto page = decode_brotli(files[0].brotli, files[0].size);
  EXPECT_NE(page->find(std::string(files[1].path)), std::string::npos) << "the page loads the main module";
  // Addresses are compared, so find has to return the table's own element; an equal copy would
  // fail.
  EXPECT_EQ(find("/index.html"), &files[0]);
  EXPECT_EQ(find("/missing.js"), nullptr);
}

TEST(Assets, CorruptOrOversizedStreamsAreRefused) {
  const auto& page = embedded_files()[0];
  EXPECT_FALSE(decode_brotli(page.brotli.substr(0, page.brotli.size() / 2), page.size)) << "truncated";
  // The stream is intact here. The same call passes with page.size, so the limit is inclusive and
  // one byte less is refused.
  EXPECT_FALSE(decode_brotli(page.brotli, page.size - 1)) << "over the size limit";
  EXPECT_FALSE(decode_brotli("not brotli at all", 1000));
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("/assets/index-x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("/assets/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type("/x.bin"), "application/octet-stream");
}
