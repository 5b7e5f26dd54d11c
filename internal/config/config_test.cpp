/*
 * Checks the loading rules through the public functions: step order and messages, defaults and
 * limits, URL rules, decoding errors with their positions, and the example file written and read
 * back. With builds a minimal valid text around the members under test, and Defaults is what that
 * text must load as, so a case states only its difference from the two. The tables go through
 * Parse; Load and SaveExample are tried on temporary directories. Several expected columns count
 * from the length of With's text, so changing that text shifts them.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_writer.h"
#include "tests/support/tempdir.h"

namespace harrowlark::config {
namespace {

using harrowlark::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file with the three required settings, plus the given members.
std::string With(std::string_view members) {
  // The token is exactly 16 bytes, the shortest accepted. Without members the finished text is 75
  // bytes long, which is where columns such as 76 and 77 in the error tests come from. Members go
  // after the required settings, so a repeated key among them is applied later than the one here.
  std::string text =
      R"({"node_name":"web-01","server_url":"http://h/x","token":"0123456789abcdef")";
  if (!members.empty()) text.append(",").append(members);
  return text + "}";
}

// What Load gives for With(""): every default applied.
Config Defaults() {
  // Config's equality covers all its fields, so a new field with a default has to be set here too.
  // NetworkInterfaces stays empty because Parse gives it no default, and the jitter is 0, not the
  // example's 300.
  Config c;
  c.NodeName = "web-01";
  c.ServerURL = "http://h/x";
  c.Token = "0123456789abcdef";
  c.IntervalSec = 60;
  c.TimeoutSec = 10;
  c.Interval = base::Duration::Seconds(60);
  c.Timeout = base::Duration::Seconds(10);
  c.RetryMaxAttempts = 4;
  c.RetryBaseMs = 500;
  c.RetryMaxMs = 8000;
  c.RetryJitterMs = 0;
  c.RetryOn5xx = true;
  c.CollectCPU = c.CollectMemory = c.CollectDisk = c.CollectNetwork = true;
  c.DiskMountPoints = {"/"};
  return c;
}

TEST(ParseTest, ValidationStepsInOrder) {
  // The cases follow the order of the steps in Parse. A blank server_url reports an invalid URL,
  // since only a literally empty one counts as missing. The token " 0123456789abcde " has 17 bytes
  // but 15 after trimming. A base delay of 10000 is legal in itself and fails against the default
  // maximum of 8000.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "node_name is required"},
      {"null", "node_name is required"},
      {R"({"node_name":" \t\u00a0"})", "node_name is required"},
      {R"({"node_name":"n"})", "server_url is required"},
      {R"({"node_name":"n","server_url":""})", "server_url is required"},
      {R"({"node_name":"n","server_url":"  "})", "server_url must be a valid absolute URL"},
      {R"({"node_name":"n","server_url":"http://h/x"})", "token is required"},
      {R"({"node_name":"n","server_url":"http://h/x","token":"                    "})",
       "token is too short"},
      {R"({"node_name":"n","server_url":"http://h/x","token":" 0123456789abcde "})",
       "token is too short"},
      // Several faults: only the first in step order is reported.
      {R"({"node_name":"n","server_url":"http://h/x","token":"short","interval_sec":1})",
       "token is too short"},
      {With(R"("interval_sec":4)"), "interval_sec must be between 5 and 3600"},
      {With(R"("interval_sec":3601)"), "interval_sec must be between 5 and 3600"},
      {With(R"("timeout_sec":121)"), "timeout_sec must be between 1 and 120"},
      {With(R"("retry_max_attempts":11)"), "retry_max_attempts must be <= 10"},
      {With(R"("retry_base_ms":49)"), "retry_base_ms must be between 50 and 30000"},
      {With(R"("retry_base_ms":30001)"), "retry_base_ms must be between 50 and 30000"},
      {With(R"("retry_base_ms":10000)"), "retry_max_ms must be >= retry_base_ms and <= 120000"},
      {With(R"("retry_max_ms":120001)"), "retry_max_ms must be >= retry_base_ms and <= 120000"},
      {With(R"("retry_base_ms":600,"retry_max_ms":599)"),
       "retry_max_ms must be >= retry_base_ms and <= 120000"},
      {With(R"("retry_jitter_ms":10001)"), "retry_jitter_ms must be <= 10000"},
      {With(R"("interval_sec":4,"timeout_sec":500)"), "interval_sec must be between 5 and 3600"},
  };
  for (const auto& c : cases) {
    const auto got = Parse(c.text);
    // Stops the whole test rather than the one case, because the lines below ask for an error that
    // a successful result does not have.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
    // Validation messages are made directly and wrap nothing, so they have no cause; that sets
    // them apart from decoding errors, which do.
    EXPECT_EQ(got.error().Cause(), nullptr) << c.text;
  }
}

TEST(ParseTest, DefaultsBoundariesAndFormatRules) {
  // Null has two effects here. For a plain value it changes nothing, so 30 followed by null stays
  // 30. For retry_on_5xx it clears the optional, so false followed by null ends as true, the
  // default. A later list replaces the earlier one instead of adding to it. The smallest 64-bit
  // integer is simply a negative number and becomes the default.
  const struct {
    std::string text;
    std::function<void(Config&)> expect;  // changes to Defaults()
  } cases[] = {
      {With(""), [](Config&) {}},
      {R"({"node_name":"  web-01 ","server_url":" http://h/x\n","token":"\t0123456789abcdef "})",
       [](Config&) {}},
      {With(R"("interval_sec":0,"timeout_sec":-1,"retry_max_attempts":0,"retry_base_ms":-7)"),
       [](Config&) {}},
      {With(R"("interval_sec":5,"timeout_sec":120)"),
       [](Config& c) {
         // A changed number of seconds needs its duration changed with it, since Parse derives one
         // from the other and both are compared.
         c.IntervalSec = 5, c.TimeoutSec = 120;
         c.Interval = base::Duration::Seconds(5), c.Timeout = base::Duration::Seconds(120);
       }},
      {With(R"("interval_sec":3600,"timeout_sec":1)"),
       [](Config& c) {
         // The opposite ends of the two ranges, 3600 and 1, both of which must be accepted.
         c.IntervalSec = 3600, c.TimeoutSec = 1;
         c.Interval = base::Duration::Seconds(3600), c.Timeout = base::Duration::Seconds(1);
       }},
      {With(R"("retry_max_attempts":1)"), [](Config& c) { c.RetryMaxAttempts = 1; }},
      {With(R"("retry_max_attempts":10)"), [](Config& c) { c.RetryMaxAttempts = 10; }},
      {With(R"("retry_base_ms":50,"retry_max_ms":50)"),
       [](Config& c) { c.RetryBaseMs = 50, c.RetryMaxMs = 50; }},
      {With(R"("retry_base_ms":30000,"retry_max_ms":120000)"),
       [](Config& c) { c.RetryBaseMs = 30000, c.RetryMaxMs = 120000; }},
      {With(R"("retry_jitter_ms":-5)"), [](Config&) {}},
      {With(R"("retry_jitter_ms":10000)"), [](Config& c) { c.RetryJitterMs = 10000; }},
      {With(R"("retry_on_5xx":false)"), [](Config& c) { c.RetryOn5xx = false; }},
      {With(R"("retry_on_5xx":false,"retry_on_5xx":null)"), [](Config&) {}},
      {With(R"("collect_disk":true)"),
       [](Config& c) { c.CollectCPU = c.CollectMemory = c.CollectNetwork = false; }},
      {With(R"("collect_cpu":false,"collect_memory":false,"collect_disk":false)"), [](Config&) {}},
      {With(R"("disk_mount_points":null,"network_interfaces":null)"), [](Config&) {}},
      {With(R"("disk_mount_points":[],"network_interfaces":["eth0","","eth0"])"),
       [](Config& c) {
         // The list is kept as written, with the empty name and the duplicate; Parse neither trims
         // nor merges list entries.
         c.NetworkInterfaces = {"eth0", "", "eth0"};
       }},
      {With(R"("disk_mount_points":["/a"," /b "],"disk_mount_points":["/c"])"),
       [](Config& c) { c.DiskMountPoints = {"/c"}; }},
      {With(R"("network_interfaces":["eth0"],"network_interfaces":null)"), [](Config&) {}},
      // Repeated keys apply in order; null leaves a value unchanged.
      {With(R"("interval_sec":30,"interval_sec":90)"),
       [](Config& c) { c.IntervalSec = 90, c.Interval = base::Duration::Seconds(90); }},
      {With(R"("interval_sec":30,"interval_sec":null)"),
       [](Config& c) { c.IntervalSec = 30, c.Interval = base::Duration::Seconds(30); }},
      {R"({"node_name":"a","node_name":null,"server_url":"http://h/x","token":"0123456789abcdef"})",
       [](Config& c) { c.NodeName = "a"; }},
      // Keys: exact match first, then Unicode simple case folding; unknown keys ignored.
      {With(R"("INTERVAL_SEC":30)"),
       [](Config& c) { c.IntervalSec = 30, c.Interval = base::Duration::Seconds(30); }},
      {With("\"Interval_\u017fec\":30,\"Interval\":99,\"Timeout\":99,\"intervalsec\":99"),
       [](Config& c) { c.IntervalSec = 30, c.Interval = base::Duration::Seconds(30); }},
      {R"({"node_name":"n","server_url":"http://h/x","TO\u212aEN":"0123456789abcdefXYZ"})",
       [](Config& c) { c.NodeName = "n", c.Token = "0123456789abcdefXYZ"; }},
      {With(R"("interval_sex":30,"unknown":{"deep":[1,{"a":null}]},"x":[[]])"), [](Config&) {}},
      {With(R"("\u0069nterval_sec":30)"),
       [](Config& c) { c.IntervalSec = 30, c.Interval = base::Duration::Seconds(30); }},
      // Tokens count bytes: six three-byte characters are 18 bytes.
      {R"({"node_name":"web-01","server_url":"http://h/x","token":"日本語日本語"})",
       [](Config& c) { c.Token = "日本語日本語"; }},
      {With(R"("interval_sec":-9223372036854775808)"), [](Config&) {}},
      // Skipped members are skipped whatever their values hold: numbers
      // beyond any range, lone surrogates.
      {With(R"("x":1e400,"y":-1E+999,"z":[2e308,{"w":"\ud800"}],"\udc00":0)"), [](Config&) {}},
      {With(R"("x":)" + std::string(400, '9') + R"(,"y":"a\ud800\u0041\udfff")"), [](Config&) {}},
      // In a known key's string a lone surrogate reads as U+FFFD.
      {R"({"node_name":"a\ud800b\udc00\ud800\ud83d\ude00\\ud800","server_url":"http://h/x",)"
       R"("token":"0123456789abcdef"})",
       [](Config& c) { c.NodeName = "a\uFFFDb\uFFFD\uFFFD\U0001F600\\ud800"; }},
      {"\n\t "
       "{\"node_name\":\"web-01\",\"server_url\":\"http://h/"
       "x\",\"token\":\"0123456789abcdef\"}\r\n ",
       [](Config&) {}},
  };
  // Among the key cases, U+017F folds to "s" and U+212A to "k", so those spellings reach
  // interval_sec and token. "intervalsec" lacks the underscore and is ignored as unknown.
  // "Interval" and "Timeout" are ignored as well, because the durations have no key in the file.
  for (const auto& c : cases) {
    const auto got = Parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    Config want = Defaults();
    c.expect(want);
    // Written as a plain comparison, so a failure shows the input text rather than a dump of two
    // structures.
    EXPECT_TRUE(*got == want) << c.text;
  }
}

TEST(ParseTest, ServerURLRules) {
  const struct {
    std::string url;
    std::string error;  // "" when accepted
  } cases[] = {
      {"http://localhost:8080/api/ingest", ""},
      {"https://ingest.example.com/v1", ""},
      {"HTTPS://Ingest.Example.com/v1", ""},
      {"hTTp://h/x", ""},
      {"http://[::1]:8080/x", ""},
      {"http://user:pw@h/x?q=%zz#f", ""},
      {"http://h//", ""},
      {"http://h/a/..", ""},
      {"http://h/%41", ""},
      {"ftp://h/x", "server_url scheme must be http or https"},
      {"file:///etc/passwd", "server_url must be a valid absolute URL"},
      {"localhost:8080/api/ingest", "server_url must be a valid absolute URL"},
      {"/api/ingest", "server_url must be a valid absolute URL"},
      {"http:/h/x", "server_url must be a valid absolute URL"},
      {"://h/x", "server_url must be a valid absolute URL"},
      {"http:///x", "server_url must be a valid absolute URL"},
      {"http://h:99999/x", "server_url must be a valid absolute URL"},
      {"http://h:port/x", "server_url must be a valid absolute URL"},
      {"http://h/a%zzb", "server_url must be a valid absolute URL"},
      {"http://h/a%4", "server_url must be a valid absolute URL"},
      {"http://h/a\x01", "server_url must be a valid absolute URL"},
      {"http://h/a b", "server_url must be a valid absolute URL"},
      {"http://h a/x", "server_url must be a valid absolute URL"},
      {"http://h:8080", "server_url must include ingest path"},
      {"http://h:8080/", "server_url must include ingest path"},
      {"http://h:8080?x=/a", "server_url must include ingest path"},
      {"http://h#/a", "server_url must include ingest path"},
      {"http://h/%20", ""},  // "/ " is a path of its own
  };
  for (const auto& c : cases) {
    std::string text = R"({"node_name":"n","token":"0123456789abcdef","server_url":)";
    // The encoder escapes characters such as the 0x01 in one of the URLs, so the JSON stays valid
    // and the URL check is what rejects the case.
    base::AppendJsonString(text, c.url);
    text += "}";
    const auto got = Parse(text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
      // The stored text equals the input, mixed case included: parsing is used for the check, and
      // its result is not written back.
      EXPECT_EQ(got->ServerURL, c.url);
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().Text(), c.error) << c.url;
    }
  }
}

TEST(ParseTest, ParseErrorsSayWhereAndWhat) {
  // The position is that of the last byte read for the offending token: in {"x":01e400} the 0 is a
  // number of its own in column 6, and 1e400 ends in column 11. A member with a wrong type does
  // not stop the scan, so a syntax error further on is the one reported. Texts that hold a NUL
  // byte are built with an explicit length, since the literal would otherwise end at that byte.
  const struct {
    std::string text;
    std::string error;  // after "parse config: "
  } cases[] = {
      {With(R"("interval_sec":"60")"), R"("interval_sec" must be a whole number, not a string)"},
      {With(R"("interval_sec":60.5)"), R"("interval_sec" must be a whole number, not 60.5)"},
      {With(R"("interval_sec":60.0)"), R"("interval_sec" must be a whole number, not 60.0)"},
      {With(R"("interval_sec":6e1)"), R"("interval_sec" must be a whole number, not 6e1)"},
      {With(R"("Interval_Sec":9223372036854775808)"),
       R"("Interval_Sec" is out of range for a 64-bit integer: 9223372036854775808)"},
      {With(R"("interval_sec":-9223372036854775809)"),
       R"("interval_sec" is out of range for a 64-bit integer: -9223372036854775809)"},
      {With(R"("interval_sec":true)"), R"("interval_sec" must be a whole number, not a boolean)"},
      {With(R"("interval_sec":1e400)"), R"("interval_sec" must be a whole number, not 1e400)"},
      {With(R"("interval_sec":-)" + std::string(400, '1')),
       R"("interval_sec" is out of range for a 64-bit integer: -)" + std::string(400, '1')},
      {With(R"("token":2E308)"), R"("token" must be a string, not a number)"},
      {With(R"("disk_mount_points":["/",1e400])"),
       R"("disk_mount_points" must be a list of strings, not a list with a number)"},
      {With(R"("node_name":5)"), R"("node_name" must be a string, not a number)"},
      {With(R"("collect_cpu":"yes")"), R"("collect_cpu" must be true or false, not a string)"},
      {With(R"("collect_cpu":null,"collect_cpu":1)"),
       R"("collect_cpu" must be true or false, not a number)"},
      {With(R"("retry_on_5xx":0)"), R"("retry_on_5xx" must be true, false or null, not a number)"},
      {With(R"("disk_mount_points":"/")"),
       R"("disk_mount_points" must be a list of strings, not a string)"},
      {With(R"("network_interfaces":["eth0",1])"),
       R"("network_interfaces" must be a list of strings, not a list with a number)"},
      {With(R"("network_interfaces":[["eth0"]])"),
       R"("network_interfaces" must be a list of strings, not a list with an array)"},
      {With(R"("token":{"value":"0123456789abcdef"})"),
       R"("token" must be a string, not an object)"},
      {"[]", "the file must hold a JSON object, not an array"},
      {"\"x\"", "the file must hold a JSON object, not a string"},
      {"5", "the file must hold a JSON object, not a number"},
      {"true", "the file must hold a JSON object, not a boolean"},
      // Syntax errors outrank a wrong type met earlier.
      {"{\"interval_sec\":\"60\",\n\"node_name\":\"n\",}",
       "line 2, column 17: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"",
       "line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"\xEF\xBB\xBF" + With(""), "line 1, column 1: a byte order mark is not allowed"},
      {With("") + " {}",
       "line 1, column 77: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {R"({"x":"\ud800","y":1e400,})",
       "line 1, column 25: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      // Not a number as JSON writes one, so not taken for a huge one.
      {R"({"x":01e400})",
       "line 1, column 11: syntax error while parsing object - unexpected number literal; "
       "expected '}'"},
      {"{/* c */}",
       "line 1, column 2: syntax error while parsing object key - invalid literal; "
       "expected string literal"},
      {With("") + std::string("\0 x", 3),
       "line 1, column 76: syntax error while parsing value - "
       "unexpected NUL byte; expected end of input"},
      {std::string("{\"a\":\0 1}", 9),
       "line 1, column 6: syntax error while parsing value - unexpected NUL byte; expected '[', "
       "'{', or a literal"},
  };
  for (const auto& c : cases) {
    const auto got = Parse(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), "parse config: " + c.error) << c.text;
    // Parse wraps the decoder's error, so the cause has to be there, unlike for the validation
    // messages above.
    ASSERT_NE(got.error().Cause(), nullptr);
  }
}

TEST(ParseTest, SyntaxErrorsNeverQuoteTheToken) {
  // The string runs into a raw line feed, which JSON does not allow inside one. Eighteen
  // characters follow the opening quote in column 10, which puts the line feed in column 29.
  const auto got = Parse(R"({"token":"SECRET-TOKEN-VALUE)"
                         "\n"
                         R"("})");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("parse config: line 1, column 29: "));
  // A parser that quotes the text it last read would put the token into the message, and from
  // there into wherever errors are printed.
  EXPECT_THAT(got.error().Text(), ::testing::Not(HasSubstr("SECRET")));
}

TEST(ParseTest, HostileFilesEndInAnErrorOrALoad) {
  // Invalid UTF-8, deep nesting and a large file: a clean answer, never a crash.
  EXPECT_THAT(Parse(With("\"node_name\":\"\xff\"")).error().Text(),
              StartsWith("parse config: line 1, column 89: syntax error while parsing value - "
                         "invalid string: ill-formed UTF-8 byte"));
  // With 200000 levels, a parser that calls itself for each one could exhaust the stack. The
  // brackets are balanced, so the text is valid JSON and is refused only for not being an object.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(Parse(deep).error().Text(),
            "parse config: the file must hold a JSON object, not an array");
  // The same nesting under an unknown key has to be skipped in full, leaving the defaults as they
  // are.
  EXPECT_EQ(Parse(With("\"x\":" + deep)).value(), Defaults());
  // About 10 MiB in a single ignored string: size alone is no reason to refuse a file.
  std::string big = With(R"("pad":")" + std::string(10 * 1024 * 1024, 'x') + "\"");
  EXPECT_EQ(Parse(big).value(), Defaults());
}

TEST(LoadTest, ReadErrorsNameThePath) {
  TempDir dir;
  const auto missing = Load(dir.File("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "read config file: open " + dir.File("missing.json") + ": no such file or directory");
  // Opening a directory for reading succeeds and only the read fails, so the message says "read"
  // where the missing file's says "open".
  EXPECT_EQ(Load(dir.path()).error().Text(),
            "read config file: read " + dir.path() + ": is a directory");
  // An empty path leaves a visible gap between "open" and the colon; it is not replaced by a
  // default name.
  EXPECT_EQ(Load("").error().Text(), "read config file: open : no such file or directory");
}

// Holds the exact bytes of the example file, without a line feed at the end. It has to change
// together with config::Example, the order of kFields and the layout that EncodeIndented writes.
constexpr const char kExampleText[] =
    "{\n"
    "  \"node_name\": \"web-01\",\n"
    "  \"server_url\": \"http://localhost:8080/api/ingest\",\n"
    "  \"token\": \"SAMPLE_CRED_host-b_PLACEHOLDER_VALUE\",\n"
    "  \"interval_sec\": 60,\n"
    "  \"timeout_sec\": 10,\n"
    "  \"retry_max_attempts\": 4,\n"
    "  \"retry_base_ms\": 500,\n"
    "  \"retry_max_ms\": 8000,\n"
    "  \"retry_jitter_ms\": 300,\n"
    "  \"retry_on_5xx\": true,\n"
    "  \"collect_cpu\": true,\n"
    "  \"collect_memory\": true,\n"
    "  \"collect_disk\": true,\n"
    "  \"collect_network\": true,\n"
    "  \"disk_mount_points\": [\n"
    "    \"/\",\n"
    "    \"/data\"\n"
    "  ],\n"
    "  \"network_interfaces\": [\n"
    "    \"eth0\",\n"
    "    \"ens3\"\n"
    "  ]\n"
    "}";

TEST(SaveExampleTest, WritesTheLayoutAndLoadsBack) {
  TempDir dir;
  const std::string path = dir.File("config.example.json");
  ASSERT_TRUE(SaveExample(path));
  // Comparing bytes catches changes in layout or key order that the load below would accept.
  EXPECT_EQ(dir.Read("config.example.json"), kExampleText);
  const auto loaded = Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Equality shows that Parse alters nothing in the example: its values lie within the limits, no
  // default replaces one, and the durations set by hand match the seconds.
  EXPECT_TRUE(*loaded == Example());
}

TEST(SaveExampleTest, ReplacesAnExistingFileKeepingItsMode) {
  TempDir dir;
  // The old content is much longer than the example, so a write that did not truncate would leave
  // a tail of "z" behind.
  const std::string path = dir.Write("config.example.json", std::string(5000, 'z'));
  // The mode differs from the 0644 that SaveExample passes, so the check below can tell a kept
  // mode from a newly set one.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(SaveExample(path));
  // The second save runs over a file that already holds the example and must replace it, not
  // append to it.
  ASSERT_TRUE(SaveExample(path));
  EXPECT_EQ(dir.Read("config.example.json"), kExampleText);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Missing directories are not created. The error comes through without a prefix, whereas Load
  // puts "read config file: " before its own.
  const auto failed = SaveExample(dir.File("missing-dir/config.example.json"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "open " + dir.File("missing-dir/config.example.json") + ": no such file or directory");
}

}  // namespace
}  // namespace harrowlark::config
