/*
 * Feeds header lines to ResponseHead one at a time, as they would arrive, and compares whether the
 * head is complete, the status text and the location. The cases cover odd spacing, missing phrases
 * or codes, interim heads and control characters.
 */
#include "internal/httpclient/response.h"

#include <gtest/gtest.h>

#include <vector>

namespace harrowlark::httpclient {
namespace {

// In the 307 case the new status line drops "/early", "/second" comes after a location is held,
// and "/trailer" after the head is done. The literal is split before "Down" because D is a hex
// digit and would extend the \x07 escape.
TEST(ResponseHeadTest, TheFinalStatusLineAndTheFirstLocation) {
  const struct {
    std::vector<std::string_view> lines;
    bool done;
    std::string status;
    std::string location;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, true, "200 OK", ""},
      {{"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}, false, "200 OK", ""},
      {{"HTTP/2 503 \r\n", "\r\n"}, true, "503 Service Unavailable", ""},
      {{"HTTP/1.1  503 Busy\r\n", "\r\n"}, true, "503 Busy", ""},
      {{"HTTP/1.1 599\r\n", "\r\n"}, true, "599", ""},
      {{"HTTP/1.1 xyz\r\n", "\r\n"}, true, "200 OK", ""},  // the fallback code
      // Interim answers are passed over, and so is what they carried.
      {{"HTTP/1.1 103 Early Hints\r\n", "Location: /early\r\n", "\r\n", "HTTP/1.1 307 Moved\r\n",
        "location:  /next?q=1 \r\n", "Location: /second\r\n", "\r\n", "Location: /trailer\r\n"},
       true,
       "307 Moved",
       "/next?q=1"},
      {{"HTTP/1.1 103 Early Hints\r\n", "\r\n"}, false, "103 Early Hints", ""},
      // Nothing a terminal would act on gets through.
      {{"HTTP/1.1 503 Slow\x1b]0;owned\x07"
        "Down\r\n"},
       false,
       "503 Slow\uFFFD]0;owned\uFFFDDown",
       ""},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    for (const std::string_view line : c.lines) head.Add(line);
    EXPECT_EQ(head.done(), c.done) << c.status;
    // The fallback 200 shows only for "xyz"; 599 stays bare, as StatusText has no phrase for it.
    EXPECT_EQ(head.ToResponse(200).status, c.status);
    EXPECT_EQ(head.location(), c.location) << c.status;
    EXPECT_EQ(head.ToResponse(200).location, c.location) << c.status;
  }
}

}  // namespace
}  // namespace harrowlark::httpclient
