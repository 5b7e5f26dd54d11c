/*
 * Checks how a token file's text becomes per-node tokens and labels, and which files may hold such
 * secrets at all. The parsing tests hand strings straight to Tokens::Parse and compare verdicts,
 * sorted fleets and exact error texts. The file tests put real modes, ACLs, FIFOs and sizes on
 * paths in a temporary directory and go through LoadTokens, so their expected texts carry its
 * "read token file: " prefix. The last test feeds hand-built ACL bytes to AclExposure, covering
 * encodings that setfacl would not produce.
 */
#include "receiver/tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "receiver/startup.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/tls.h"

namespace harrowlark::receiver {
namespace {

using V = Tokens::Verdict;

// The input mixes a comment, an empty line, leading blanks, a tab and a trailing carriage return,
// none of which may end up in a name or token. web-01 and db-01 share tok-1 on purpose: a token
// may belong to several nodes, and the node's own digest is compared before the set of known ones.
// So tok-1 is accepted for both, yet gives kOtherNode for web-02 and for a node that is not
// listed.
TEST(TokensTest, PerNodeTokens) {
  const auto t = Tokens::Parse("# fleet\n\nweb-01 tok-1\n  web-02\ttok-2  \r\ndb-01 tok-1\n");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->nodes(), 3u);
  const struct {
    std::string token, node;
    V verdict;
  } cases[] = {
      {"tok-1", "web-01", V::kAccepted},    {"tok-2", "web-02", V::kAccepted},
      {"tok-1", "db-01", V::kAccepted},     {"tok-2", "web-01", V::kOtherNode},
      {"tok-1", "web-02", V::kOtherNode},   {"tok-1", "unlisted", V::kOtherNode},
      {"tok-", "web-01", V::kUnknownToken}, {"tok-1x", "web-01", V::kUnknownToken},
      {"", "web-01", V::kUnknownToken},     {"# fleet", "web-01", V::kUnknownToken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t->Check(c.token, c.node), c.verdict) << c.token << " " << c.node;
    // Known takes no node, so it must hold for kOtherNode as well as kAccepted; kUnknownToken is
    // the one verdict that goes with false.
    EXPECT_EQ(t->Known(c.token), c.verdict != V::kUnknownToken) << c.token;
  }
  // With a shared token the node name is never looked at, so a name found in no file is accepted.
  const Tokens shared = Tokens::Shared("s3cret");
  EXPECT_EQ(shared.Check("s3cret", "any"), V::kAccepted);
  EXPECT_EQ(shared.Check("s3cre", "any"), V::kUnknownToken);
}

// The third word of a line is read as a label, so a token with a blank in it fails there. The
// error then gives the label's position, counted from 1 after the token, and not the word itself,
// which could be part of a secret.
TEST(TokensTest, BadFilesNameTheLineNotTheToken) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "no NODE TOKEN line"},
      {"# only a comment\n", "no NODE TOKEN line"},
      {"web-01\n", "line 1: want NODE TOKEN"},
      {"a t1\nweb-01 secret extra\n", "line 2: label 1: want NAME=VALUE"},
      {"a t1\na t2\n", "line 2: node \"a\" is listed twice"},
      {"a sec\x01ret\n", "line 1: the token holds a control character"},
      {"a\x7f secret\n", "line 1: node holds a control character"},
  };
  for (const auto& c : cases) {
    const auto t = Tokens::Parse(c.text);
    // Must stop the test on failure, since the next line reads error(), which is meaningful only
    // when Parse failed.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST(TokensTest, LabelsFollowTheToken) {
  const auto t = Tokens::Parse(
      "web-01 tok-1 role=web env=prod dc=fra1\n"
      "db-01 tok-2\tteam=db_ops  Rack_2=r\\07,x=y\n"
      "bare tok-3\n"
      "odd tok-4 note=<b>&amp;\"it's\" v=caf\xc3\xa9\n");
  ASSERT_TRUE(t) << t.error().Text();
  // Nodes come back sorted by name, not in file order, and so do each node's labels. The order is
  // by byte, which puts "Rack_2" before "team" because capitals sort ahead of small letters. Only
  // the first '=' splits a label, so Rack_2 keeps "r\07,x=y" whole. A node without labels is still
  // listed, with an empty vector.
  const std::vector<FleetNode> want = {
      {"bare", {}},
      {"db-01", {{"Rack_2", "r\\07,x=y"}, {"team", "db_ops"}}},
      {"odd", {{"note", "<b>&amp;\"it's\""}, {"v", "caf\xc3\xa9"}}},
      {"web-01", {{"dc", "fra1"}, {"env", "prod"}, {"role", "web"}}},
  };
  EXPECT_EQ(t->Fleet(), want);
  // The labels take nothing from the tokens: each still opens its own node.
  EXPECT_EQ(t->Check("tok-1", "web-01"), V::kAccepted);
  EXPECT_EQ(t->Check("tok-2", "db-01"), V::kAccepted);
  // Label words are never hashed into the set of known tokens; if they were, anyone who knew a
  // label could post with it.
  EXPECT_FALSE(t->Known("env=prod"));
  EXPECT_TRUE(Tokens::Shared("s").Fleet().empty());
}

TEST(TokensTest, BadLabelsNameTheLineAndTheLabel) {
  // One byte over the limit and exactly at it, to pin the bound as inclusive.
  const std::string long_value(kMaxLabelValueBytes + 1, 'v');
  const std::string longest_value(kMaxLabelValueBytes, 'v');
  // Eleven labels are one too many and ten just fit. Both strings start with a blank, which
  // substr(1) takes off below. The count is checked before any label is parsed, so that error
  // names the line but no label.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += " l" + std::to_string(i) + "=v";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += " l" + std::to_string(i) + "=v";
  const struct {
    std::string line, error;  // error "" when the line is taken
  } cases[] = {
      {"role", "label 1: want NAME=VALUE"},
      {"env=prod role", "label 2: want NAME=VALUE"},
      {"=prod", "label 1: a name is a letter or _, then letters, digits or _"},
      {"1env=prod", "label 1: a name is a letter or _, then letters, digits or _"},
      {"env-x=prod", "label 1: a name is a letter or _, then letters, digits or _"},
      {"\xc3\xa9=prod", "label 1: a name is a letter or _, then letters, digits or _"},
      {std::string(65, 'n') + "=v", "label 1: a name is at most 64 bytes"},
      {std::string(64, 'n') + "=v", ""},
      {"__env=prod", "label 1: \"__env\": names starting with __ are reserved"},
      {"_env=prod", ""},
      {"node=web", "label 1: \"node\" is a label of the gateway's own"},
      {"env=a severity=page", "label 2: \"severity\" is a label of the gateway's own"},
      {"alertname=x", "label 1: \"alertname\" is a label of the gateway's own"},
      {"job=x", "label 1: \"job\" is a label of the gateway's own"},
      {"instance=x", "label 1: \"instance\" is a label of the gateway's own"},
      {"reason=x", "label 1: \"reason\" is a label of the gateway's own"},
      {"db=x", "label 1: \"db\" is a label of the gateway's own"},
      {"Node=x", ""},  // names are case-sensitive, as in Prometheus
      {"env=", "label 1: \"env\": the value is empty (leave the label out instead)"},
      {"env=prod env=dev", "label 2: \"env\" is given twice"},
      {"env=" + long_value, "label 1: \"env\": the value is longer than 128 bytes"},
      {"env=" + longest_value, ""},
      {"env=\"prod\"",
       "label 1: \"env\": the value begins with a quote (quotes are not taken off; a value holds "
       "no "
       "blank)"},
      {"env='prod'",
       "label 1: \"env\": the value begins with a quote (quotes are not taken off; a value holds "
       "no "
       "blank)"},
      {"env=a\"b", ""},
      {"pad==", "label 1: \"pad\": the value begins with '='"},
      {"env=a=b", ""},
      {"env=prod\\", "label 1: \"env\": the value ends in a backslash"},
      {"env=a\\b", ""},
      {"env=a\x01", "label 1: \"env\": the value holds a control character"},
      {"env=\xff", "label 1: \"env\": the value is not valid UTF-8"},
      {ten.substr(1), ""},
      {eleven.substr(1), "more than 10 labels"},
  };
  for (const auto& c : cases) {
    const auto t = Tokens::Parse("a t1\nweb-01 tok-secret " + c.line + "\n");
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.line << ": " << t.error().Text();
      continue;
    }
    ASSERT_FALSE(t) << c.line;
    EXPECT_EQ(t.error().Text(), "line 2: " + c.error);
    // Checked apart from the exact text, so that a changed message with a matching change to the
    // table still cannot leak the token.
    EXPECT_EQ(t.error().Text().find("tok-secret"), std::string::npos);
  }
}

// What LoadTokens says of a per-node tokens file: "" when it takes it.
std::string TokensFileVerdict(const std::string& path) {
  // Only tokens_file is set, so LoadTokens takes the per-node path; the other fields keep their
  // defaults.
  Options o;
  o.tokens_file = path;
  const auto t = LoadTokens(o);
  return t ? "" : t.error().Text();
}

// The mode is passed as text because the message shows four octal digits with the leading zero, as
// in "0644".
std::string ModeRefusal(const std::string& path, const char* mode) {
  return "read token file: " + path + " may be read or written by group or others (mode " + mode +
         "): chmod 600 it";
}

// Only the read and write bits of group and others count, the mask 0066. Thus 0611 is taken, as
// 0611 & 0066 is 0, while 0620 leaves 0020 and is refused. The owner's bits play no part, so 0700
// passes too.
TEST(SecretFileTest, ModesThatLetGroupOrOthersReadOrWriteAreRefused) {
  testing::TempDir dir;
  const std::string path = dir.Write("tokens", "web-01 tok-1\n");
  const struct {
    mode_t mode;
    const char* shown;
    bool taken;
  } cases[] = {
      {0600, "0600", true},  {0400, "0400", true},  {0700, "0700", true},
      {0611, "0611", true},  {0644, "0644", false}, {0640, "0640", false},
      {0604, "0604", false}, {0620, "0620", false}, {0602, "0602", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(TokensFileVerdict(path), c.taken ? "" : ModeRefusal(path, c.shown)) << c.shown;
  }

  Options o;
  o.token_file = dir.Write("empty", " \n");
  // The mode must be acceptable here, or the refusal would be about permissions and the emptiness
  // check would not be reached. A file of blanks alone counts as empty.
  chmod(o.token_file.c_str(), 0400);
  EXPECT_EQ(LoadTokens(o).error().Text(), "read token file: " + o.token_file + " is empty");
  o.token_file = dir.File("missing");
  EXPECT_EQ(LoadTokens(o).error().Text(),
            "read token file: open " + o.token_file + ": no such file or directory");
}

// As systemd's LoadCredential= leaves a credential for a service's user, and
// the ways an ACL can still expose the file.
TEST(SecretFileTest, AnAccessAclMayLetNamedUsersReadAndNothingMore) {
  testing::TempDir dir;
  const std::string path = dir.Write("tokens", "web-01 tok-1\n");
  const std::string hint = " through its ACL: an ACL may let named users read it, nothing more";
  // A named user may read but not write; for the owning group, named groups and others either is
  // refused. In the masked case rw is 6 and the mask r is 4, so 6 & 4 leaves 4, read only, and the
  // file is taken. The -n option keeps setfacl from recomputing the mask.
  const struct {
    std::vector<std::string> setfacl;  // applied to a file of mode 0600
    std::string refusal;               // "" when taken
  } cases[] = {
      {{"-m", "u:65534:r"}, ""},
      {{"-m", "u:65534:r,u:65533:rx"}, ""},
      // The mask is what the kernel grants at most: it can take write access
      // from a named user, and an entry it masks off grants nothing.
      {{"-n", "-m", "u:65534:rw,m::r"}, ""},
      {{"-n", "-m", "g:65534:r,m::-"}, ""},
      {{"-m", "u:65534:rw"}, "may be written by user 65534"},
      {{"-m", "g:65534:r"}, "may be read by group 65534"},
      {{"-m", "u:65534:r,g::r"}, "may be read by its group"},
      {{"-m", "u:65534:r,g::w"}, "may be written by its group"},
      {{"-m", "u:65534:r,o::rw"}, "may be read and written by others"},
  };
  const std::string setfacl = testing::FindProgram("setfacl");
  if (setfacl.empty()) GTEST_SKIP() << "setfacl is not installed (Debian package acl)";
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), setfacl);
    args.push_back(path);
    return testing::RunProcess(args);
  };
  for (const auto& c : cases) {
    // Each case starts over: chmod restores the plain mode, and the -b below drops the entries the
    // previous case left, so no case depends on the order of the table.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::vector<std::string> args = {"-b"};  // from no ACL at all
    args.insert(args.end(), c.setfacl.begin(), c.setfacl.end());
    const auto set = run(args);
    if (set.exit_code != 0)
      GTEST_SKIP() << "setfacl failed, no ACLs on this file system: " << set.err;
    // AclExposure returns the rest of a sentence, so the expected text is put together from the
    // prefix, the path, the case's own words and the common hint.
    const std::string want =
        c.refusal.empty() ? "" : "read token file: " + path + " " + c.refusal + hint;
    EXPECT_EQ(TokensFileVerdict(path), want) << ::testing::PrintToString(c.setfacl);
  }
  // The mode alone would have refused the first case: its group bits show
  // the ACL's mask.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(run({"-b", "-m", "u:65534:r"}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The 4 in the middle is the mask that setfacl computed from the named user's read entry; the
  // owning group itself has nothing. Without an ACL this same mode is refused, as the mode test
  // above shows.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(TokensFileVerdict(path), "");
}

TEST(SecretFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  testing::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Write("big", "");
  chmod(big.c_str(), 0600);
  // truncate extends the file without writing its data, so the size is reached cheaply. One byte
  // over the limit is refused from fstat's size, while exactly 16 MiB passes, since the check is
  // for larger than the limit.
  ASSERT_EQ(truncate(big.c_str(), 16 * 1024 * 1024 + 1), 0);
  const std::string just_fits = dir.Write("fits", "web-01 tok-1\n");
  chmod(just_fits.c_str(), 0600);
  ASSERT_EQ(truncate(just_fits.c_str(), 16 * 1024 * 1024), 0);

  // Nothing ever writes to the FIFO: a wait for a writer would be forever.
  auto verdict = std::async(std::launch::async, [&] { return TokensFileVerdict(fifo); });
  // The open runs on its own thread so that a blocking one shows up as a failure after 20 seconds
  // instead of hanging the run. get() below, and the future's destructor, would otherwise wait for
  // that thread forever.
  if (verdict.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a FIFO waited for a writer";
    base::Fd writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the open return
  }
  EXPECT_EQ(verdict.get(), "read token file: " + fifo + " is not a regular file");
  // A directory and a device can both be opened for reading, so it is the file type from fstat
  // that turns them away.
  EXPECT_EQ(TokensFileVerdict(dir.path()),
            "read token file: " + dir.path() + " is not a regular file");
  EXPECT_EQ(TokensFileVerdict("/dev/null"), "read token file: /dev/null is not a regular file");
  EXPECT_EQ(TokensFileVerdict(big), "read token file: " + big + " is larger than 16 MiB");
  // Read whole: the NUL bytes that pad it make a line that is not NODE TOKEN.
  EXPECT_EQ(TokensFileVerdict(just_fits),
            "read token file: " + just_fits + ": line 2: want NODE TOKEN");
}

TEST(SecretFileTest, AclsThatCannotBeReadAreRefused) {
  // The kernel's encoding: version, then {tag, perm, id} entries, all
  // little-endian.
  const auto acl = [](std::uint32_t version, std::vector<std::array<std::uint32_t, 3>> entries) {
    std::string out;
    // Appends the low byte first: put(2, 4) gives the bytes 02 00 00 00. Shifting, rather than
    // copying memory, keeps the result the same on a host of either byte order.
    const auto put = [&out](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(version, 4);
    for (const auto& [tag, perm, id] : entries) put(tag, 2), put(perm, 2), put(id, 4);
    return out;
  };
  // Owner, owning group and others, the three entries a plain mode amounts to: 4 bytes of version
  // and 3 * 8 of entries, 28 in all. The id is ~0u where the tag names no user or group. The
  // owner's 6, read and write, is never an exposure.
  const std::string minimal = acl(2, {{0x01, 6, ~0u}, {0x04, 0, ~0u}, {0x20, 0, ~0u}});
  EXPECT_EQ(AclExposure(minimal), std::nullopt);
  EXPECT_EQ(AclExposure(acl(2, {{0x01, 6, ~0u}, {0x02, 4, 1000}, {0x10, 4, ~0u}, {0x20, 0, ~0u}})),
            std::nullopt);
  const std::string unreadable = "has an ACL that cannot be read";
  // An empty value and one of 3 bytes are too short for a version; 11 bytes leave 7 after it, not
  // a whole entry. The last two are well formed in length but have a version other than 2 and an
  // unknown tag. All are refused, so an ACL that cannot be judged never passes as harmless.
  for (const std::string& bad : {std::string(), minimal.substr(0, 3), minimal.substr(0, 11),
                                 acl(1, {{0x01, 6, ~0u}}), acl(2, {{0x40, 4, 0}})}) {
    EXPECT_EQ(AclExposure(bad), unreadable) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace harrowlark::receiver
