/*
 * Checks the update-server questions against a fake HTTP server: the target and parameter order of
 * each request, escaping of values, the ok-line rule, failure and logging on non-200 or missing
 * answers, aborting of trickling and oversized transfers, parsing of each answer, and replacement
 * of control characters in printed text. LogCapture sends Log output to a temporary file while the
 * ServerComm package is active and reads it back. The fixture starts one server per test and takes
 * its url; answer, route, trickle and announce_length shape what the server sends next.
 */
#include "server/UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "log/Log.h"
#include "server/HTTPRequest.h"
#include "support/fake_http_server.h"

namespace {

using Builds = std::map<std::string, std::string>;

// Captures the ServerComm diagnostic lines of one test.
class LogCapture {
 public:
  // For the object's life, Log writes into a tmpfile. The destructor turns the package off and
  // resets the output to nullptr before fclose, so Log no longer holds the file when it is closed.
  LogCapture() : file(tmpfile()) {
    Log::SetOutput(file);
    Log::ActivatePackage(DEBUG_ServerComm);
  }
  ~LogCapture() {
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(nullptr);
    fclose(file);
  }
  // Each call rewinds and reads in 4096-byte chunks until fread returns 0, so it returns
  // everything logged so far and can be called repeatedly.
  std::string text() const {
    std::string all;
    rewind(file);
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, file)) all.append(buffer, got);
    return all;
  }

 private:
  FILE* file;
};

class UpdateServerRequestTest : public ::testing::Test {
 protected:
  wftest::FakeHttpServer server;
  // Members are initialized in declaration order, so server exists before url() is called on it;
  // swapping the two lines would call url() on an unbuilt server.
  std::string url = server.url();
};

TEST_F(UpdateServerRequestTest, PingSendsItsParametersAndAcceptsAnOkLine) {
  // ping accepts when the first non-empty line starts with lowercase "ok": blank lines before it
  // are skipped and "okay" passes. Upper case "OK", "nok", a lone "o", an empty body and an ok
  // that only follows another line all fail.
  for (const char* body : {"ok", "ok\n", "okay", "\n\nok\r\nmore\n"}) {
    server.answer(200, body);
    EXPECT_TRUE(UpdateServerRequest::ping(url.c_str())) << body;
  }
  for (const char* body : {"", "\n", "o", "nok\n", "OK\n", "error\nok\n"}) {
    server.answer(200, body);
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str())) << body;
  }
  EXPECT_EQ(server.targets().front(), "/cgi/u?op=hi&rv=2&");
}

// Parameters come out sorted by name, each followed by '&'. Serials print as eight upper-case hex
// digits, so 0xAB becomes 000000AB. The firmware text "fw id&op=fix" is percent-escaped and so
// cannot add a second op. The four fingerprint words are joined by escaped spaces.
TEST_F(UpdateServerRequestTest, EveryQuestionSendsItsParametersInNameOrder) {
  server.answer(200, "ok\n");
  const unsigned fingerprint[4] = {1, 2, 3, 4};
  std::string text;
  Builds builds;
  unsigned serial = 0, build = 0;
  UpdateServerRequest::QueryBuild(0x40F5849A, text, text, url.c_str());
  UpdateServerRequest::GetBuild(0x40F5849A, "X", "1234", text, url.c_str(), false);
  UpdateServerRequest::GetBuild(0xAB, "fw id&op=fix", "7", text, url.c_str(), true);
  UpdateServerRequest::GetBuildList(0x12AB, builds, url.c_str());
  UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, url.c_str());
  UpdateServerRequest::GetDeviceJWT(0xDEADBEEF, text, url.c_str());
  const std::vector<std::string> expected = {
      "/cgi/u?op=qu&sn=40F5849A&",
      "/cgi/u?bld=1234&fw=X&no_cal=false&op=bird&sn=40F5849A&",
      "/cgi/u?bld=7&fw=fw%20id%26op%3Dfix&no_cal=true&op=bird&sn=000000AB&",
      "/cgi/u?op=builds&sn=000012AB&",
      "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
      "/cgi/u?json=false&op=ent_jwt&sn=DEADBEEF&",
  };
  EXPECT_EQ(server.targets(), expected);
}

TEST(HTTPRequestURL, AddsNothingWithoutParameters) {
  // With no parameters no '?' is added. Otherwise names sort bytewise, so "B" (0x42) comes before
  // "a" (0x61) and "b"; an empty value still appears as "B=".
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
  EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"b", "x y"}, {"B", ""}, {"a", "1"}}),
            "http://h/cgi/u?B=&a=1&b=x%20y&");
}

// A value from the server (the firmware identifier) goes into the next
// URL: it must stay one value, whatever it holds.
TEST(HTTPRequestURL, ValuesAreEscapedSoTheyStayOneValue) {
  // In these cases letters, digits and "-._~" pass through, and every other byte becomes %XX in
  // upper-case hex. That covers '%' itself, so "%20" turns into "%2520", and it covers CR, LF, NUL
  // and bytes above 0x7F.
  const struct {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"HubFour-1.2_x~", "HubFour-1.2_x~"},
      {"X&op=fix", "X%26op%3Dfix"},
      {"a#b?c/d", "a%23b%3Fc%2Fd"},
      {"fw%20id", "fw%2520id"},
      {"\r\nHost: evil", "%0D%0AHost%3A%20evil"},
      {std::string("nul\0byte", 8), "nul%00byte"},
      {"\xFF\x80", "%FF%80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"fw", c.value}}), "u?fw=" + c.escaped + "&") << c.escaped;
}

// A server that trickles a few bytes a second holds nobody: fewer than the
// minimum bytes in a window end the transfer (here a window of 2 s).
TEST_F(UpdateServerRequestTest, ATransferThatOnlyTricklesIsAborted) {
  // 8 bytes every 100 ms is 80 bytes a second, about 160 in a 2-second window, below the 1024
  // here, so GET throws long before 30 s. At 200 bytes every 100 ms a window sees about 4000, and
  // all 3003 bytes arrive.
  const HTTPRequest::Limits limits{15, 2, 1024};
  std::map<std::string, std::string> params{{"op", "bird"}};
  server.answer(200, "ok\n" + std::string(4096, 'A'));
  server.trickle(8, std::chrono::milliseconds(100));  // 80 bytes a second
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(HTTPRequest::GET(url.c_str(), params, limits), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  server.answer(200, "ok\n" + std::string(3000, 'A'));
  server.trickle(200, std::chrono::milliseconds(100));  // 2000 bytes a second: slow, but moving
  EXPECT_EQ(HTTPRequest::GET(url.c_str(), params, limits).body().size(), 3003u);
}

// Text the tool prints from the server carries no terminal escape sequence.
TEST_F(UpdateServerRequestTest, ControlCharactersInPrintedServerTextAreReplaced) {
  // Each control byte (ESC, BEL, 0x01, DEL) becomes one '?', and the two-byte sequence C2 9B also
  // becomes a single '?'. The UTF-8 letter C3 A9 is kept. The build list is still split at ';'
  // into build and version.
  server.route("op=builds", 200, "ok\n12\x1b[2J34;1.\x1b]0:owned\x07.0\n56;\xC2\x9B" "31m2.0.0\xC3\xA9\n");
  server.route("op=ent_jwt", 200, "ok\nhe\x1b[Ader.pay\x7Fload.sig\x01nature\n");
  Builds builds;
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url.c_str()));
  EXPECT_EQ(builds, (Builds{{"12?[2J34", "1.?]0:owned?.0"}, {"56", "?31m2.0.0\xC3\xA9"}}));
  std::string token;
  ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(1, token, url.c_str()));
  EXPECT_EQ(token, "he?[Ader.pay?load.sig?nature");
}

TEST_F(UpdateServerRequestTest, AStatusOtherThan200FailsEveryQuestionAndIsLogged) {
  // The body begins with a valid ok line, so only the 404 status can cause these failures. Each
  // question's log line shows the status and the body in brackets.
  server.answer(404, "ok\n1234\nX\n");
  LogCapture log;
  // Every output starts as "keep" or 7, so any write to it would show. The two 7s sum to 14. Only
  // the build list changes, because GetBuildList empties it before asking.
  std::string build = "keep", firmware = "keep", bird = "keep", token = "keep";
  Builds builds{{"1", "1.0.0"}};
  unsigned serial = 7, recovered = 7;
  const unsigned fingerprint[4] = {1, 2, 3, 4};
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, firmware, url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false));
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &recovered, url.c_str()));
  EXPECT_FALSE(UpdateServerRequest::GetDeviceJWT(1, token, url.c_str()));
  EXPECT_EQ(build + firmware + bird + token, "keepkeepkeepkeep");
  EXPECT_TRUE(builds.empty()) << "the list is cleared before asking";
  EXPECT_EQ(serial + recovered, 14u);
  const std::string lines = log.text();
  EXPECT_NE(lines.find("PING ==> [404] [ok\n1234\nX\n]\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("GetBuildList ==> [404] [ok\n1234\nX\n]\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("GetDeviceJWT ==> [404] ["), std::string::npos) << lines;
}

TEST_F(UpdateServerRequestTest, AnAnswerWithoutOkLineIsLoggedWithTheURL) {
  // An empty 200 body has no ok line. The log names the question and the full request URL with its
  // sorted parameters, e.g. url + "?op=qu&sn=000012AB&".
  server.answer(200, "");
  LogCapture log;
  std::string build;
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(0x12AB, build, build, url.c_str()));
  EXPECT_NE(log.text().find("ServerCommClass: QueryBuild failed [" + url + "?op=qu&sn=000012AB&]\n"),
            std::string::npos)
      << log.text();
}

TEST(UpdateServerRequestDown, AServerThatIsNotThereFailsWithLibcurlsText) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so url points to a port with no listener.
    // ping fails, and the log carries libcurl's error text.
    wftest::FakeHttpServer gone;  // its port is free again once it is destroyed
    url = gone.url();
  }
  LogCapture log;
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  EXPECT_NE(log.text().find("ping ==> [Couldn't connect to server]"), std::string::npos) << log.text();
}

TEST_F(UpdateServerRequestTest, QueryBuildReadsBuildAndFirmwareIdentifier) {
  std::string build = "old", firmware = "old";
  // The first line after ok is the build and the second is the firmware identifier, with the
  // trailing "\r" dropped. In the second answer the identifier line is missing, so firmware keeps
  // "HubFour".
  server.answer(200, "ok\n1240\nHubFour\r\n");
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(1, build, firmware, url.c_str()));
  EXPECT_EQ(build, "1240");
  EXPECT_EQ(firmware, "HubFour");
  server.answer(200, "ok\n1250\n");
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(1, build, firmware, url.c_str()));
  EXPECT_EQ(build, "1250");
  EXPECT_EQ(firmware, "HubFour") << "a missing line leaves the value as it was";
}

TEST_F(UpdateServerRequestTest, GetBuildTakesTheSecondLine) {
  std::string bird = "old";
  // The value is the second line after ok, even when the first is empty; later lines are ignored.
  // An answer of "ok" alone still succeeds and sets the value to empty.
  server.answer(200, "ok\n\nQUJD\nignored\n");
  ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false));
  EXPECT_EQ(bird, "QUJD");
  server.answer(200, "ok\n");
  ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false));
  EXPECT_EQ(bird, "");
}

TEST_F(UpdateServerRequestTest, GetBuildCountsTheAnswersBytesOnItsMeter) {
  // The body is 300004 bytes. expected comes from the announced length and stays 0 without one,
  // while received counts every byte either way.
  const std::string body = "ok\n" + std::string(300000, 'Q') + "\n";
  std::string bird;
  server.answer(200, body);
  TransferMeter meter;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false, &meter));
  EXPECT_EQ(meter.expected.load(), body.size());
  EXPECT_EQ(meter.received.load(), body.size());
  // Without an announced length the bytes are counted all the same.
  server.announce_length(false);
  server.answer(200, body);
  TransferMeter unannounced;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false, &unannounced));
  EXPECT_EQ(unannounced.expected.load(), 0u);
  EXPECT_EQ(unannounced.received.load(), body.size());
}

TEST_F(UpdateServerRequestTest, GetBuildListKeepsTheFirstVersionOfABuild) {
  // Each line splits at ';' into build and version. The first line for a build wins, so 1234 keeps
  // 2.11.2. "1240" without ';' gets an empty version, "\r" is dropped and a third field is
  // ignored. The lines "x" and ";;;;" add no entry.
  server.answer(200, "ok\n1234;2.11.2\n1234;2.11.3\nx\n1240\n1250;2.12.0\r\n;;;;\n1260;2.12.1;extra\n");
  Builds builds;
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url.c_str()));
  const Builds expected{{"1234", "2.11.2"}, {"1240", ""}, {"1250", "2.12.0"}, {"1260", "2.12.1"}};
  EXPECT_EQ(builds, expected);
}

TEST_F(UpdateServerRequestTest, GetRecoveryInfoReadsSerialInHexAndBuildWithAutomaticBase) {
  const unsigned fingerprint[4] = {1, 2, 3, 4};
  // The serial line is always hex, while the build line takes its base from its prefix: "0x20" is
  // 32, "010" is octal 8 and "1234" is decimal. A bare "ok" succeeds and leaves both 7s as they
  // were.
  const struct {
    const char* body;
    unsigned serial, build;
  } cases[] = {
      {"ok\n12AB\n0x20\n", 0x12AB, 32},
      {"ok\n12AB\n010\n", 0x12AB, 8},
      {"ok\n40f5849a\n1234\n", 0x40F5849A, 1234},
      {"ok\n", 7, 7},  // missing lines leave the values alone
  };
  for (const auto& c : cases) {
    unsigned serial = 7, build = 7;
    server.answer(200, c.body);
    ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fingerprint, &serial, &build, url.c_str())) << c.body;
    EXPECT_EQ(serial, c.serial) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
  }
}

TEST_F(UpdateServerRequestTest, GetDeviceJWTNeedsThreePartsOfTwoCharactersOrMore) {
  // A token needs at least three dot-separated parts of two or more characters each; four parts
  // pass too. "aa.bb.c", "aa.b.cc", "aa.bb", "ab" and no line at all fail and leave the token
  // untouched.
  const struct {
    const char* body;
    bool ok;
    const char* token;
  } cases[] = {
      {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
      {"ok\neyJhbGc.eyJzdWI.c2ln.more\n", true, "eyJhbGc.eyJzdWI.c2ln.more"},
      {"ok\naa.b.cc\n", false, "keep"},
      {"ok\naa.bb\n", false, "keep"},
      {"ok\naa.bb.c\n", false, "keep"},
      {"ok\nab\n", false, "keep"},
      {"ok\n", false, "keep"},
  };
  for (const auto& c : cases) {
    std::string token = "keep";
    server.answer(200, c.body);
    EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(1, token, url.c_str()), c.ok) << c.body;
    EXPECT_EQ(token, c.token) << c.body;
  }
}

TEST_F(UpdateServerRequestTest, AnOverLongAnswerIsRefusedNotHeld) {
  std::string huge = "ok\n";
  // The body is one byte over kMaxResponseBytes. Both with and without an announced length
  // GetBuild fails and bird stays empty; a small unannounced answer afterwards still comes through
  // whole.
  huge.resize(HTTPRequest::kMaxResponseBytes + 1, 'A');
  server.answer(200, std::move(huge));
  // Announced, it is refused before it arrives; unannounced, once it passes the limit.
  for (const bool announced : {true, false}) {
    server.announce_length(announced);
    std::string bird;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false)) << announced;
    EXPECT_TRUE(bird.empty());
  }
  server.answer(200, "ok\nQUJD\n");
  std::string bird;
  EXPECT_TRUE(UpdateServerRequest::GetBuild(1, "X", "1", bird, url.c_str(), false));
  EXPECT_EQ(bird, "QUJD") << "an unannounced answer within the limit is whole";
}

}  // namespace
