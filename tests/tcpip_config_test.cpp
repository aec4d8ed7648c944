// The TCP/IP provider's library as the module loads it, its configuration file, the password
// digests and the user-table command.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_config.h"
#include "tcp_secret.h"
#include "tcpip_calls.h"
#include "zepcc62a_names.h"

namespace tcptest {
namespace {

using zeptest::Hex;

// --------------------------------------------------------------------------------------------
// The library as the module loads it.
// --------------------------------------------------------------------------------------------

TEST(TcpipLibraryTest, ExportsTheEighteenCallsUnderANameThatFitsASlot) {
  // The array form matters: sizeof counts the 13 characters and the NUL, 14 bytes, where a pointer
  // would give only its own size. The name has no slash, so dlopen looks for it along the loader's
  // search path.
  constexpr char kFile[] = "libcpictcp.so";
  static_assert(sizeof kFile <= CCI_PROVIDER_LIBRARY_LENGTH, "the name and its NUL fit a slot");
  // RTLD_NOW resolves the library's undefined functions during the load, so a missing dependency
  // fails here with dlerror's text and not at some later first call. RTLD_LOCAL keeps its symbols
  // out of the lookup for libraries loaded later.
  void* library = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  size_t verbs = 0;
  // The names come from the module's own table, so a verb added there is demanded of the library
  // without a change to this test.
  const cciFunctionInfo* verb = cciVerbTable(&verbs);
  for (size_t i = 0; i < verbs; ++i) {
    EXPECT_NE(dlsym(library, verb[i].Name), nullptr) << verb[i].Name;
  }
  WCPICDATA data{};
  EXPECT_EQ(WinCPICStartup(1, &data), 0);
  EXPECT_EQ(data.wVersion, 1);
  dlclose(library);
}

// --------------------------------------------------------------------------------------------
// The configuration file.
// --------------------------------------------------------------------------------------------

TEST(TcpipConfigTest, AWellFormedFileParses) {
  // Line ends, blanks and letter case are mixed on purpose: CRLF beside LF, leading blanks, a tab
  // between words, and LU names written one way in their lu statement and another way elsewhere.
  const std::string text =
      "# two LUs\r\n"
      "\n"
      "   lu NET.A   127.0.0.1:7001\r\n"
      "lu b [::1]:0\n"
      "lu C\n"
      "local net.a\n"
      "rundir state\n"
      "sidest S1 b #INTER PINGTP\n"
      "secure PINGTP\n"
      "tp PINGTP /usr/lib/zep/cpicpingd  PINGTP\t2\n"
      "tp ReportTp C:\\zep\\report.exe\n"
      "user alice pbkdf2-sha256:1000:00112233445566778899aabbccddeeff:"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
      "key NET.A keys/a.key\n"
      "cert net.a /etc/cpictcp/a.crt\n"
      "pin b sha256:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:"
      "10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:FF\n"
      "ca C ca.pem\n"
      "limit connections 300\n"
      "timeout idle 30\n"
      "limit checks-per-lu 3\n"
      "timeout record 5\n"
      "log provider.log\n";
  cpictcp::Config config;
  std::string error;
  // The second argument is the directory that relative paths start from: "state" becomes
  // /etc/cpictcp/state, while the absolute /etc/cpictcp/a.crt stays as it is. The checks below
  // index and dereference the result, hence ASSERT.
  ASSERT_TRUE(cpictcp::ParseConfig(text, "/etc/cpictcp", &config, &error)) << error;
  ASSERT_EQ(config.lus.size(), 3u);
  // The entries of lus keep the order of the lu statements, so the indexes 0, 1 and 2 stand for
  // NET.A, b and C.
  EXPECT_EQ(config.lus[0].host, "127.0.0.1");
  EXPECT_EQ(config.lus[0].port, 7001);
  // The brackets only separate the IPv6 address from its port and are not kept: "[::1]:0" gives
  // the host "::1".
  EXPECT_EQ(config.lus[1].host, "::1");
  EXPECT_EQ(config.lus[2].host, "127.0.0.1") << "the loopback address unless one is named";
  EXPECT_EQ(config.lus[2].port, 0);
  EXPECT_EQ(config.rundir, "/etc/cpictcp/state");
  EXPECT_EQ(config.AddressFile(config.lus[1]), "/etc/cpictcp/state/b.addr");
  // LU names and symbolic destinations are found whatever their case: the file has "lu b" and
  // "sidest S1", and the lookups ask for B and s1. TP names, below, behave differently.
  ASSERT_NE(config.FindLu("B"), nullptr);
  ASSERT_NE(config.FindSide("s1"), nullptr);
  EXPECT_EQ(config.FindSide("S1")->mode, "#INTER");
  EXPECT_TRUE(config.IsSecure("PINGTP"));
  EXPECT_FALSE(config.IsSecure("pingtp")) << "TP names compare exactly";
  const cpictcp::TpDefinition* ping = config.FindTp("PINGTP");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->program, "/usr/lib/zep/cpicpingd");
  // A run of blanks or a tab separates words just as one blank does, so two blanks before PINGTP
  // add no empty argument.
  EXPECT_EQ(ping->arguments, (std::vector<std::string>{"PINGTP", "2"})) << "words as written";
  ASSERT_NE(config.FindTp("ReportTp"), nullptr) << "a Windows path in a file both systems read";
  EXPECT_TRUE(config.FindTp("ReportTp")->arguments.empty());
  EXPECT_EQ(config.FindTp("reporttp"), nullptr) << "TP names compare exactly";
  ASSERT_NE(config.FindUser("alice"), nullptr);
  EXPECT_EQ(config.FindUser("alice")->digest.iterations, 1000u);
  // The salt is written as 32 hex digits, 16 bytes, so index 15 is its last byte, the final "ff".
  EXPECT_EQ(config.FindUser("alice")->digest.salt[15], 0xFF);
  EXPECT_TRUE(config.tls) << "TLS unless the file turns it off";
  // The key was given for NET.A and the cert for net.a; both must land in one entry. A pin is
  // optional, and this LU has none.
  const cpictcp::LuCredentials* own = config.FindCredentials("NET.A");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->key_file, "/etc/cpictcp/keys/a.key") << "relative to the file";
  EXPECT_EQ(own->cert_file, "/etc/cpictcp/a.crt");
  EXPECT_FALSE(own->has_pin);
  ASSERT_NE(config.FindCredentials("B"), nullptr);
  EXPECT_TRUE(config.FindCredentials("B")->has_pin);
  EXPECT_EQ(config.FindCredentials("B")->pin[0], 0x00);
  // The pin is 32 bytes written as pairs with colons between them. Its last pair is in capitals,
  // which shows that both cases of hex digits are read.
  EXPECT_EQ(config.FindCredentials("B")->pin[31], 0xFF);
  EXPECT_EQ(config.FindCredentials("C")->ca_file, "/etc/cpictcp/ca.pem");
  EXPECT_EQ(config.limits.connections, 300u);
  // Settings the file leaves out keep their defaults even when neighbours in the same group are
  // set. The default for record_seconds has to be read from a fresh Limits below, because this
  // file sets it to 5.
  EXPECT_EQ(config.limits.conversations, 256u) << "the default";
  EXPECT_EQ(config.limits.idle_seconds, 30u);
  EXPECT_EQ(config.limits.sessions, 0u) << "no connection kept unless the file asks for it";
  EXPECT_EQ(config.limits.session_seconds, 60u);
  EXPECT_EQ(config.limits.checks_per_lu, 3u);
  EXPECT_EQ(config.limits.record_seconds, 5u);
  EXPECT_EQ(cpictcp::Limits{}.record_seconds, 60u) << "a started record has a minute by default";
  EXPECT_EQ(config.log_file, "/etc/cpictcp/provider.log");
  // The variable wins over the local statement, so a value inherited from the shell that started
  // the run would spoil the next check. Without it the name comes back as the local statement
  // spells it, net.a and not NET.A.
  unsetenv(cpictcp::kLocalLuVariable);
  EXPECT_EQ(config.LocalLuName(), "net.a");
  setenv(cpictcp::kLocalLuVariable, "C", 1);
  EXPECT_EQ(config.LocalLuName(), "C") << "the environment picks another LU of the same file";
  // The environment belongs to the whole process, so C must not stay behind for the tests that run
  // after this one.
  unsetenv(cpictcp::kLocalLuVariable);
}

// The accepted forms are narrow: localhost in either case, ::1, or four decimal parts beginning
// with 127. Short forms such as 127.1 are refused although some system resolvers would expand
// them, and so are a part above 255, a fifth part and a part with too many digits.
TEST(TcpipConfigTest, PlainTcpIsAcceptedOnLoopbackAddressesOnly) {
  const struct {
    const char* host;
    bool loopback;
  } kRows[] = {
      {"127.0.0.1", true},      {"127.0.0.2", true}, {"127.255.255.254", true},
      {"localhost", true},      {"LocalHost", true}, {"::1", true},
      {"0.0.0.0", false},       {"10.0.0.1", false}, {"128.0.0.1", false},
      {"127.0.0.1.5", false},   {"127.0.0", false},  {"127.0.0.256", false},
      {"127.1", false},         {"::", false},       {"localhost.example", false},
      {"127.0.0.01234", false},
  };
  // Each row is tried twice, on the predicate itself and through a file with TLS off, so that the
  // parser cannot come to a different answer than the predicate.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(cpictcp::IsLoopbackHost(row.host), row.loopback);
    cpictcp::Config config;
    std::string error;
    // A host with a colon needs brackets, or its own colons would run into the one before the
    // port: "::1" makes "lu B [::1]:7000".
    const std::string text = std::string("tls off\nlu B ") +
                             (std::strchr(row.host, ':') != nullptr ? "[" : "") + row.host +
                             (std::strchr(row.host, ':') != nullptr ? "]" : "") + ":7000\n";
    EXPECT_EQ(cpictcp::ParseConfig(text, "/tmp", &config, &error), row.loopback) << error;
  }
}

// The word "as" is special only directly after the TP name. In "tp T as as /bin/tp as" the first
// is the keyword, the second the user and the last an argument; in "tp as as nobody /bin/tp" the
// first is the TP name.
TEST(TcpipConfigTest, ATpStatementMayNameTheUserItsProgramRunsAs) {
  // The user is only a word here: whether the system knows it is asked as the program starts.
  const struct {
    const char* line;
    // Empty when the statement names no user.
    const char* user;
    const char* program;
    std::vector<std::string> arguments;
  } kRows[] = {
      {"tp T /bin/tp", "", "/bin/tp", {}},
      {"tp T as nobody /bin/tp", "nobody", "/bin/tp", {}},
      {"tp T as 65534 /bin/sh /srv/report.sh out", "65534", "/bin/sh", {"/srv/report.sh", "out"}},
      {"tp T as root /bin/tp", "root", "/bin/tp", {}},
      {"tp T as svc.ping_2-x C:\\zep\\tp.exe", "svc.ping_2-x", "C:\\zep\\tp.exe", {}},
      {"tp T /bin/tp as nobody", "", "/bin/tp", {"as", "nobody"}},
      {"tp T as as /bin/tp as", "as", "/bin/tp", {"as"}},
      {"tp as as nobody /bin/tp", "nobody", "/bin/tp", {}},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.line);
    cpictcp::Config config;
    std::string error;
    ASSERT_TRUE(cpictcp::ParseConfig(std::string(row.line) + "\n", "/tmp", &config, &error))
        << error;
    ASSERT_EQ(config.tps.size(), 1u);
    const cpictcp::TpDefinition& tp = config.tps.front();
    EXPECT_EQ(tp.user, row.user);
    EXPECT_EQ(tp.program, row.program);
    EXPECT_EQ(tp.arguments, row.arguments);
  }
}

TEST(TcpipConfigTest, MistakesAreRefusedWithTheirLine) {
  // A well-formed salt of 16 bytes and digest of 32, so that a row built on it fails for the one
  // thing it changes: 999 or 10000001 iterations, another hash name, one digit too many, or, with
  // substr(2), a salt one byte short.
  const std::string digest =
      "00112233445566778899aabbccddeeff:"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const struct {
    // A std::string and not a literal, because several rows are put together at run time to get a
    // name of an exact length.
    std::string text;
    const char* expected;  // a part of the message
  } kRows[] = {
      {"lu\n", "line 1"},
      {"lu B 127.0.0.1\n", "bad address"},
      {"lu B 127.0.0.1:65536\n", "bad address"},
      {"lu B :7000\n", "bad address"},
      {"lu B [::1]7000\n", "bad address"},
      {"lu B 127.0.0.1:1 extra\n", "lu takes"},
      {"lu B\n\nlu b\n", "line 3: LU defined twice"},
      {"lu " + std::string(18, 'L') + "\n", "bad LU name"},
      {"lu B\nlocal\n", "line 2"},
      {"lu B\nlocal Z\n", "local names an LU"},
      {"rundir\n", "rundir takes"},
      {"sidest S1 B #INTER\n", "sidest takes"},
      {"sidest TOOLONGNM B #INTER TP\n", "bad symbolic destination"},
      {"sidest S1 B #INTER TP\nsidest s1 B #INTER TP\n", "line 2: symbolic destination defined"},
      {"sidest S1 B MODENAMEX TP\n", "bad mode name"},
      {"sidest S1 B #INTER " + std::string(65, 'T') + "\n", "bad TP name"},
      {"secure\n", "secure takes"},
      {"tp PINGTP\n", "tp takes a TP name, a program"},
      {"tp\n", "line 1: tp takes"},
      {"tp PINGTP cpicpingd\n", "tp PINGTP: the program must be an absolute path"},
      {"tp PINGTP bin/cpicpingd -x\n", "must be an absolute path"},
      {"tp PINGTP C:zep.exe\n", "must be an absolute path"},
      {"tp " + std::string(65, 'T') + " /bin/true\n", "bad TP name"},
      {"tp PINGTP /bin/true\ntp PINGTP /bin/false\n", "line 2: TP defined twice"},
      {"tp PINGTP as\n", "tp PINGTP: as takes a user, and the program follows it"},
      {"tp PINGTP as nobody\n", "tp PINGTP: as takes a user, and the program follows it"},
      {"tp PINGTP as /bin/true\n", "as takes a user"},
      {"tp PINGTP as nobody cpicpingd\n", "tp PINGTP: the program must be an absolute path"},
      {"tp PINGTP as no:body /bin/true\n", "tp PINGTP: bad user 'no:body'"},
      {"tp PINGTP as -nobody /bin/true\n", "bad user '-nobody'"},
      {"tp PINGTP as " + std::string(33, 'u') + " /bin/true\n", "bad user"},
      {"tp PINGTP as nobody as /bin/true\n", "must be an absolute path"},
      {"user alice\n", "user takes"},
      {"user alice hunter2\n", "bad digest"},
      {"user alice pbkdf2-sha256:999:" + digest + "\n", "bad digest"},
      {"user alice pbkdf2-sha256:10000001:" + digest + "\n", "bad digest"},
      {"user alice pbkdf2-sha1:1000:" + digest + "\n", "bad digest"},
      {"user alice pbkdf2-sha256:1000:" + digest + "0\n", "bad digest"},
      {"user alice pbkdf2-sha256:1000:" + digest.substr(2) + "\n", "bad digest"},
      {"user alice pbkdf2-sha256:1000:" + digest + "\nuser alice pbkdf2-sha256:1000:" + digest +
           "\n",
       "line 2: user defined twice"},
      {"frobnicate x\n", "unknown statement 'frobnicate'"},
      {"lu B 10.0.0.1:7000\ntls off\n", "tls off: LU B is at 10.0.0.1, not a loopback address"},
      {"tls off\nlu B 0.0.0.0:0\n", "not a loopback address"},
      {"lu B host.example:7000\ntls off\n", "not a loopback address"},
      {"tls maybe\n", "tls takes on or off"},
      {"lu B\npin B sha256:00\n", "bad pin"},
      {"lu B\npin B " + std::string(64, '0') + "\n", "bad pin"},
      {"lu B\npin B sha256:" + std::string(64, '0') + "\npin B sha256:" + std::string(64, '0') +
           "\n",
       "line 3: pin given twice"},
      {"lu B\nkey B b.key\n", "needs both a key and a cert"},
      {"lu B\ncert C c.crt\n", "for C, which has no lu statement"},
      {"lu B\nkey B\n", "key takes an LU name and a value"},
      {"limit connections 0\n", "bad limit"},
      {"limit threads 5\n", "limit takes"},
      {"timeout idle -1\n", "bad timeout"},
      {"timeout connect 0\n", "bad timeout"},
      {"timeout forever 1\n", "timeout takes"},
      {"limit sessions -1\n", "bad limit"},
      {"timeout session 0\n", "bad timeout"},
      {"timeout record 0\n", "bad timeout"},
      {"limit checks-per-lu 0\n", "bad limit"},
      {"log\n", "log takes"},
      {"LU B\n", "unknown statement"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    cpictcp::Config config;
    std::string error;
    EXPECT_FALSE(cpictcp::ParseConfig(row.text, "/tmp", &config, &error));
    EXPECT_NE(error.find(row.expected), std::string::npos) << error;
    // Someone may type the password itself where the digest belongs, and the message may be shown
    // or logged. Only the row with hunter2 can trip this check; for the others it holds trivially.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << "a digest field is never echoed";
  }
}

// --------------------------------------------------------------------------------------------
// Password digests and the user-table command.
// --------------------------------------------------------------------------------------------

TEST(TcpipDigestTest, ADigestRoundTripsAndOnlyItsPasswordMatches) {
  // Two digests of one password: only the salts can make them differ.
  cpictcp::PasswordDigest first, second;
  ASSERT_TRUE(cpictcp::MakeDigest("secret", 6, cpictcp::kMinIterations, &first));
  ASSERT_TRUE(cpictcp::MakeDigest("secret", 6, cpictcp::kMinIterations, &second));
  EXPECT_NE(Hex(first.salt, sizeof first.salt), Hex(second.salt, sizeof second.salt))
      << "every digest has a salt of its own";
  EXPECT_NE(Hex(first.digest, sizeof first.digest), Hex(second.digest, sizeof second.digest));

  const std::string line = cpictcp::FormatDigest(first);
  EXPECT_EQ(line.find("secret"), std::string::npos);
  cpictcp::PasswordDigest parsed;
  // The checks below use the digest read back from its text, not the one just made, so they also
  // cover what formatting and parsing could lose.
  ASSERT_TRUE(cpictcp::ParseDigest(line, &parsed)) << line;
  EXPECT_EQ(cpictcp::FormatDigest(parsed), line);
  EXPECT_TRUE(cpictcp::VerifyPassword("secret", 6, parsed));
  // Near misses: nothing at all, one character short, a blank added, another case, and a different
  // last character.
  for (const char* wrong : {"", "secre", "secret ", "Secret", "secreu"}) {
    EXPECT_FALSE(cpictcp::VerifyPassword(wrong, std::strlen(wrong), parsed)) << wrong;
  }
  EXPECT_FALSE(cpictcp::MakeDigest("secret", 6, cpictcp::kMinIterations - 1, &parsed))
      << "too few iterations are never written";
  // The key of HMAC is padded with zero bytes, so a NUL at the end would derive the same digest.
  EXPECT_FALSE(cpictcp::VerifyPassword("secret\0", 7, parsed));
  // Lengths are passed explicitly because strlen would stop at the NUL. Here the NUL is in the
  // middle, so padding is not the issue; code that treated the password as a C string would see
  // only "secr".
  EXPECT_FALSE(cpictcp::VerifyPassword("secr\0et", 7, parsed));
  EXPECT_FALSE(cpictcp::MakeDigest("secret\0", 7, cpictcp::kMinIterations, &second))
      << "no table line is made from a password with a NUL";
}

// An unknown user's check costs what the table's most expensive line costs, wherever that line
// is, so that its time does not tell the user ids of the table.
TEST(TcpipDigestTest, AnUnknownUserCostsWhatTheCostliestLineCosts) {
  // The largest count stands alone, in the middle and first, so taking the first or last line's
  // count would fail a row. An empty table still has a cost, the minimum.
  const struct {
    std::vector<uint32_t> lines;
    uint32_t decoy;
  } kRows[] = {
      {{}, cpictcp::kMinIterations},
      {{5000}, 5000},
      {{1000, 10000000, 2000}, 10000000},
      {{600000, 1000}, 600000},
  };
  for (const auto& row : kRows) {
    cpictcp::Config config;
    // The entries go straight into users, with no digest text to parse; their ids are u0, u1 and
    // so on, from the size before each is added.
    for (uint32_t iterations : row.lines) {
      cpictcp::UserEntry user;
      user.user_id = "u" + std::to_string(config.users.size());
      user.digest.iterations = iterations;
      config.users.push_back(user);
    }
    EXPECT_EQ(config.MostIterations(), row.decoy) << row.lines.size() << " lines";
  }
}

// Runs zeppasswd with `input` on its standard input; its standard output and exit code.
std::string RunUserTableCommand(const std::string& arguments, const std::string& input,
                                int* exit_code) {
  // A pipe from popen runs one way and is used here for the output, so the input goes through a
  // file.
  const std::string input_path = TheHarness().Dir() + "/zeppasswd.in";
  // The stream is a temporary, closed and flushed at the end of this statement, before the command
  // starts reading. Binary mode keeps "\r\n" as given.
  std::ofstream(input_path, std::ios::binary) << input;
  // A shell splits this line, so quotes inside arguments work: 'car ol' reaches the command as one
  // word. Its messages are dropped, which leaves only standard output to compare.
  const std::string command =
      std::string(ZEPPASSWD_PATH) + " " + arguments + " <" + input_path + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char chunk[512];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // The output has been read to its end by now; closing the pipe sooner could end the command with
  // SIGPIPE in the middle of writing. A command ended by a signal is reported as -1, which no row
  // expects.
  const int status = pclose(pipe);
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::remove(input_path.c_str());
  return output;
}

TEST(TcpipDigestTest, TheUserTableCommandPrintsALineTheProviderAccepts) {
  int exit_code = -1;
  const std::string output = RunUserTableCommand("-i 1000 carol", "pa55 word\r\n", &exit_code);
  ASSERT_EQ(exit_code, 0);
  EXPECT_EQ(output.find("pa55"), std::string::npos);
  cpictcp::Config config;
  std::string error;
  // The output is parsed as a whole configuration, so it must be a complete user statement with
  // nothing else around it that the parser would refuse.
  ASSERT_TRUE(cpictcp::ParseConfig(output, "/tmp", &config, &error)) << error << ": " << output;
  ASSERT_NE(config.FindUser("carol"), nullptr) << output;
  const cpictcp::PasswordDigest& digest = config.FindUser("carol")->digest;
  EXPECT_EQ(digest.iterations, 1000u);
  EXPECT_TRUE(cpictcp::VerifyPassword("pa55 word", 9, digest)) << "the line end is not part of it";
  // Guards against a password cut at its blank.
  EXPECT_FALSE(cpictcp::VerifyPassword("pa55", 4, digest));

  const struct {
    const char* arguments;
    const char* input;
    // 1 when the password is unusable, 2 when the command line is wrong.
    int exit_code;
  } kRows[] = {
      {"carol", "", 1},                // no password
      {"carol", "\n", 1},              // an empty one
      {"", "secret\n", 2},             // no user id
      {"carol dave", "secret\n", 2},   // two
      {"-i 10 carol", "secret\n", 2},  // too few iterations
      {"-i many carol", "secret\n", 2},
      {"'car ol'", "secret\n", 2},  // a blank in the user id
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.arguments);
    // A refusal prints nothing on standard output, so output appended to a configuration file adds
    // no broken line.
    EXPECT_EQ(RunUserTableCommand(row.arguments, row.input, &exit_code), "");
    EXPECT_EQ(exit_code, row.exit_code);
  }
  // An overlong password is refused, not cut to fit: a shortened one would give a valid line for a
  // password nobody chose.
  EXPECT_EQ(RunUserTableCommand("carol", std::string(256, 'x') + "\n", &exit_code), "");
  EXPECT_EQ(exit_code, 1) << "longer than any password the provider takes";
}

}  // namespace
}  // namespace tcptest
