// CPop3Session against the fake POP3 server on 127.0.0.1:110: the wire
// format of every command, the results and texts it gives back, login
// failures, broken and silent servers, and that the way the server cuts its
// answers into writes changes nothing.
#include "pop3/pop3_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pop3/answers.h"
#include "tests/support/fake_pop3_server.h"

namespace {

using std::chrono::seconds;
using Request = CPop3Session::Request;

// Sessions have the shipped idle limit of 20 s, which a conversation that
// goes well never waits for; only the tests of silent servers use this
// short one, so that they end quickly.
constexpr uint32_t kIdleMs = 300;

Endpoint Server(const char* text) {
  Endpoint endpoint;
  EXPECT_TRUE(ParseEndpoint(text, endpoint)) << text;
  return endpoint;
}

const Endpoint kHost = Server("127.0.0.1");
const CText kUser("alice");
const CText kPassword("secret");

// A text that a failed Retr or Top must leave as it is.
const char kUntouched[] = "untouched";

// Every line is stored with CR LF, so LIST reports 56 bytes for it (24 + 16 + 2 + 14), and RETR
// returns it without the last CR LF.
const std::string kFirst =
    "From: bob@example.test\r\n"
    "Subject: first\r\n"
    "\r\n"
    "Hello Alice.\r\n";
// Each line starting with '.' is stuffed by the server, and the lone '.' line would otherwise end
// the answer early; getting this message back whole shows that exactly one leading dot per line is
// removed. LIST reports 51 bytes for it.
const std::string kSecond =
    "Subject: dots\r\n"
    "\r\n"
    ".leading dot\r\n"
    "..two dots\r\n"
    ".\r\n"
    "end\r\n";

// Each request and its answer, as one step.
bool List(CPop3Session& session, CText& text, int32_t message) {
  // Queue registers the request and ReadStatus takes its one-line answer; && skips the read when
  // Queue fails.
  return session.Queue(Request::kList, message) && session.ReadStatus(text);
}
bool Retr(CPop3Session& session, CText& text, int32_t message) {
  // RETR's answer is multi-line, so ReadBody reads up to the end marker and returns the message
  // without the stuffed dots.
  return session.Queue(Request::kRetr, message) && session.ReadBody(text);
}
// The first test shows this going out as TOP n 0, so the answer holds the headers alone.
bool Top(CPop3Session& session, CText& text, int32_t message) {
  return session.Queue(Request::kTop, message) && session.ReadBody(text);
}
bool Dele(CPop3Session& session, int32_t message) {
  CText status;
  return session.Queue(Request::kDele, message) && session.ReadStatus(status);
}
bool Quit(CPop3Session& session, CText& answer) {
  return session.Queue(Request::kQuit) && session.ReadStatus(answer);
}
bool Quit(CPop3Session& session) {
  CText answer;
  return Quit(session, answer);
}

// What Retr gives for a stored message: all of it but the CR LF of its last line.
std::string Retrieved(const std::string& message) {
  // Only the CR LF of the final line is dropped, so kFirst, which ends in Hello Alice.\r\n, comes
  // back ending in Hello Alice.; callers pass messages that end in CR LF.
  return message.substr(0, message.size() - 2);
}

FakePop3Options TwoMessages() {
  FakePop3Options options;
  options.messages = {kFirst, kSecond};
  return options;
}

std::vector<std::string> LoggedBytes(const FakePop3Server& server) {
  // Log keeps each line with its CR LF, while Commands, used elsewhere, gives lines without it;
  // the exact wire bytes are compared through this.
  std::vector<std::string> lines;
  for (const FakePop3Server::LoggedLine& line : server.Log()) lines.push_back(line.bytes);
  return lines;
}

// The results are ignored here; only the logged lines count. So 0, -7 and 2147483647, the largest
// int32_t, must go out exactly as given.
TEST(SessionTest, EachCommandGoesOutInItsWireFormat) {
  FakePop3Server server(TwoMessages());
  CPop3Session session;
  CText text;
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  List(session, text, 2);
  List(session, text, -7);
  Retr(session, text, 1);
  Top(session, text, 12);
  Dele(session, 2147483647);
  Dele(session, 0);
  Quit(session);
  const std::vector<std::string> expected = {
      "USER alice\r\n", "PASS secret\r\n", "LIST 2\r\n",          "LIST -7\r\n",
      "RETR 1\r\n",     "TOP 12 0\r\n",    "DELE 2147483647\r\n", "DELE 0\r\n",
      "QUIT\r\n",
  };
  EXPECT_EQ(LoggedBytes(server), expected);
}

// One logged-in session, the steps run in order: results and texts.
TEST(SessionTest, ResultsAndTexts) {
  FakePop3Server server(TwoMessages());
  CPop3Session session;
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));

  // Every step runs on the same session, so the order matters: the second DELE 1 and the RETR
  // after it are refused only because the first DELE already marked message 1.
  struct Step {
    const char* name;
    std::function<bool(CPop3Session&, CText&)> run;
    bool result;
    std::string text;
  };
  // LIST 1 answers +OK 1 56\r\n: the size counts every stored byte of kFirst, CR LFs included.
  const std::string firstSize = std::to_string(kFirst.size());
  const Step steps[] = {
      {"LIST of a message: its status line with CR LF",
       [](CPop3Session& s, CText& t) { return List(s, t, 1); }, true, "+OK 1 " + firstSize + "\r\n"},
      {"LIST refused: the server's answer",
       [](CPop3Session& s, CText& t) { return List(s, t, 3); }, false, "-ERR no such message\r\n"},
      {"RETR: without the last CR LF", [](CPop3Session& s, CText& t) { return Retr(s, t, 1); },
       true, Retrieved(kFirst)},
      {"RETR: stuffed dots removed", [](CPop3Session& s, CText& t) { return Retr(s, t, 2); }, true,
       Retrieved(kSecond)},
      {"RETR refused", [](CPop3Session& s, CText& t) { return Retr(s, t, 3); }, false, kUntouched},
      {"TOP: headers, the last with its CR LF",
       [](CPop3Session& s, CText& t) { return Top(s, t, 1); }, true,
       "From: bob@example.test\r\nSubject: first\r\n"},
      {"TOP refused", [](CPop3Session& s, CText& t) { return Top(s, t, 0); }, false, kUntouched},
      {"DELE", [](CPop3Session& s, CText&) { return Dele(s, 1); }, true, kUntouched},
      {"DELE twice", [](CPop3Session& s, CText&) { return Dele(s, 1); }, false, kUntouched},
      {"RETR of a deleted message", [](CPop3Session& s, CText& t) { return Retr(s, t, 1); }, false,
       kUntouched},
      {"QUIT", [](CPop3Session& s, CText&) { return Quit(s); }, true, kUntouched},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step starts from kUntouched. A refused RETR or TOP must leave the text alone, while a
    // refused LIST hands back the server's -ERR line with its CR LF.
    CText text(kUntouched);
    EXPECT_EQ(step.run(session, text), step.result);
    EXPECT_EQ(std::string(text.Data()), step.text);
  }
  // QUIT carried out the deletion; the session keeps its connection.
  EXPECT_EQ(server.Deleted(), std::vector<int>{1});
  EXPECT_TRUE(session.Connected());
}

// Each case changes the fake server's default options, then checks Login's result and the commands
// the server received. Those commands end at the first refusal.
TEST(SessionTest, LoginStopsAtTheFirstRefusal) {
  struct Case {
    const char* name;
    std::function<void(FakePop3Options&)> script;
    bool result;
    std::vector<std::string> seen;
  };
  // A 3 MiB greeting with no line end: Login must give up with false inside the 10 s bound.
  const std::string huge = "+OK " + std::string(3 * 1024 * 1024, 'x');
  // The greetings here show that a line starting with -ERR is negative even when it holds +OK,
  // while a line that starts some other way and contains +OK later counts as positive.
  const Case cases[] = {
      {"accepted", [](FakePop3Options&) {}, true, {"USER alice", "PASS secret"}},
      {"-ERR greeting that holds +OK: no USER",
       [](FakePop3Options& o) { o.greeting = "-ERR busy, +OK later\r\n"; }, false, {}},
      {"-ERR to PASS that holds +OK",
       [](FakePop3Options& o) {
         o.faults = {FakePop3Fault::Refused("PASS", "-ERR wrong, +OK never\r\n")};
       },
       false, {"USER alice", "PASS secret"}},
      {"+OK in the middle of the greeting",
       [](FakePop3Options& o) { o.greeting = "* server +OK ready\r\n"; }, true,
       {"USER alice", "PASS secret"}},
      {"negative greeting: no USER",
       [](FakePop3Options& o) { o.greeting = "-ERR go away\r\n"; }, false, {}},
      {"negative USER: no PASS", [](FakePop3Options& o) { o.user = "bob"; }, false,
       {"USER alice"}},
      {"negative PASS", [](FakePop3Options& o) { o.refusePassword = true; }, false,
       {"USER alice", "PASS secret"}},
      {"closed before the greeting",
       [](FakePop3Options& o) { o.faults = {FakePop3Fault::CloseAt("")}; }, false, {}},
      {"closed inside the greeting",
       [](FakePop3Options& o) { o.faults = {FakePop3Fault::CloseAt("", 5)}; }, false, {}},
      {"greeting of megabytes without CR LF",
       [&](FakePop3Options& o) { o.faults = {FakePop3Fault::Canned("", huge)}; }, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options = TwoMessages();
    c.script(options);
    FakePop3Server server(options);
    CPop3Session session;
    // result starts as the opposite of the expected value, so a Login that never assigns it cannot
    // pass.
    bool result = !c.result;
    FinishWithin(seconds(10), c.name,
                 [&] { result = session.Login(kHost, kUser, kPassword); });
    EXPECT_EQ(result, c.result);
    // Closing and then waiting for the server to end connection 1 makes Commands return the
    // complete log before it is compared.
    session.Close();
    ASSERT_TRUE(server.WaitForEnded(1));
    EXPECT_EQ(server.Commands(), c.seen);
  }
}

// Sign-in against scripted answers, SASL above all: the lines that go out,
// the result, and the reason, which names the server's words but never the
// secret in any form the server quotes it back, nor a byte a terminal would
// act on.
TEST(SessionTest, SignInAndItsReason) {
  // These are the exact base64 lines the session must send as its XOAUTH2, OAUTHBEARER and PLAIN
  // responses for alice and secret, as the seen lists check. kInvalidToken is a challenge whose
  // decoded JSON appears in the expected reasons.
  const std::string kXoauth2 = "dXNlcj1hbGljZQFhdXRoPUJlYXJlciBzZWNyZXQBAQ==";
  const std::string kOauthBearer =
      "bixhPWFsaWNlLAFob3N0PTEyNy4wLjAuMQFwb3J0PTExMAFhdXRoPUJlYXJlciBzZWNyZXQBAQ==";
  const std::string kPlain = "AGFsaWNlAHNlY3JldA==";
  const std::string kInvalidToken = "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=";
  // A reason reads host:port: what failed: the server's words. The trailing CR LF is dropped and
  // control bytes show as '?'. The secret, and any base64 line that carries it, shows as (hidden),
  // and the server's words are cut at 400 bytes.
  struct Case {
    const char* name;
    const char* server;
    std::vector<FakePop3Fault> faults;
    bool result;
    std::vector<std::string> seen;
    std::string reason;  // empty after success
  };
  // The server answers the OAUTHBEARER response with an error challenge and then closes, so the
  // session's error response never gets an answer; the reason names that, and the log ends with
  // the response.
  FakePop3Fault challengeThenClose = FakePop3Fault::Canned(kOauthBearer, "+ " + kInvalidToken + "\r\n");
  // Then::kClose makes the server close after the canned bytes instead of waiting for another
  // line.
  challengeThenClose.then = FakePop3Fault::Then::kClose;
  // The endpoint text chooses the mechanism, and a bare host means USER and PASS. Worked cut:
  // -ERR, 390 x, a blank and (hid make 5 + 390 + 1 + 4 = 400 bytes, so hiding happens before the
  // cut and no prefix of secret survives. The last reason gives the unanswered line's size rather
  // than its bytes: the 44 characters of kXoauth2 plus CR LF make 46.
  const Case cases[] = {
      {"plain accepted", "pop3://127.0.0.1?auth=plain",
       {FakePop3Fault::Canned("AUTH PLAIN", "+ \r\n"), FakePop3Fault::Canned(kPlain, "+OK in\r\n")},
       true, {"AUTH PLAIN", kPlain}, ""},
      {"xoauth2 accepted after a bare '+'", "pop3://127.0.0.1?auth=xoauth2",
       {FakePop3Fault::Canned("AUTH XOAUTH2", "+\r\n"), FakePop3Fault::Canned(kXoauth2, "+OK\r\n")},
       true, {"AUTH XOAUTH2", kXoauth2}, ""},
      {"oauthbearer accepted", "pop3://127.0.0.1?auth=oauthbearer",
       {FakePop3Fault::Canned("AUTH OAUTHBEARER", "+ \r\n"),
        FakePop3Fault::Canned(kOauthBearer, "+OK\r\n")},
       true, {"AUTH OAUTHBEARER", kOauthBearer}, ""},
      {"AUTH refused at once", "pop3://127.0.0.1?auth=xoauth2", {}, false, {"AUTH XOAUTH2"},
       "127.0.0.1:110: AUTH XOAUTH2 refused: -ERR not logged in"},
      {"response refused", "pop3://127.0.0.1?auth=plain",
       {FakePop3Fault::Canned("AUTH PLAIN", "+ \r\n"),
        FakePop3Fault::Canned(kPlain, "-ERR [AUTH] Authentication failed.\r\n")},
       false, {"AUTH PLAIN", kPlain},
       "127.0.0.1:110: PLAIN refused: -ERR [AUTH] Authentication failed."},
      // The error challenge is answered with an empty line (XOAUTH2) or
      // with base64 of \x01 (OAUTHBEARER) before the final answer.
      {"xoauth2 error challenge", "pop3://127.0.0.1?auth=xoauth2",
       {FakePop3Fault::Canned("AUTH XOAUTH2", "+ \r\n"),
        FakePop3Fault::Canned(kXoauth2, "+ " + kInvalidToken + "\r\n")},
       false, {"AUTH XOAUTH2", kXoauth2, ""},
       "127.0.0.1:110: XOAUTH2 refused: {\"status\":\"invalid_token\"}: -ERR not logged in"},
      {"oauthbearer error challenge", "pop3://127.0.0.1?auth=oauthbearer",
       {FakePop3Fault::Canned("AUTH OAUTHBEARER", "+ \r\n"),
        FakePop3Fault::Canned(kOauthBearer, "+ " + kInvalidToken + "\r\n"),
        FakePop3Fault::Canned("AQ==", "-ERR [AUTH] Authentication failed.\r\n")},
       false, {"AUTH OAUTHBEARER", kOauthBearer, "AQ=="},
       "127.0.0.1:110: OAUTHBEARER refused: {\"status\":\"invalid_token\"}: "
       "-ERR [AUTH] Authentication failed."},
      {"a challenge that is no base64 is shown as it came", "pop3://127.0.0.1?auth=xoauth2",
       {FakePop3Fault::Canned("AUTH XOAUTH2", "+ \r\n"),
        FakePop3Fault::Canned(kXoauth2, "+ not\x01" "base64\r\n")},
       false, {"AUTH XOAUTH2", kXoauth2, ""},
       "127.0.0.1:110: XOAUTH2 refused: not?base64: -ERR not logged in"},
      {"a challenge, then the connection closes", "pop3://127.0.0.1?auth=oauthbearer",
       {FakePop3Fault::Canned("AUTH OAUTHBEARER", "+ \r\n"), challengeThenClose}, false,
       {"AUTH OAUTHBEARER", kOauthBearer},
       "127.0.0.1:110: the connection ended without an answer to the OAUTHBEARER error "
       "response"},
      // A server that sends the response back as its error challenge: the
      // decoded payload holds the token.
      {"an error challenge that echoes the response", "pop3://127.0.0.1?auth=xoauth2",
       {FakePop3Fault::Canned("AUTH XOAUTH2", "+ \r\n"),
        FakePop3Fault::Canned(kXoauth2, "+ " + kXoauth2 + "\r\n")},
       false, {"AUTH XOAUTH2", kXoauth2, ""},
       "127.0.0.1:110: XOAUTH2 refused: user=alice?auth=Bearer (hidden)??: -ERR not logged in"},
      {"a refusal that quotes the response", "pop3://127.0.0.1?auth=plain",
       {FakePop3Fault::Canned("AUTH PLAIN", "+ \r\n"),
        FakePop3Fault::Canned(kPlain, "-ERR bad " + kPlain + "\r\n")},
       false, {"AUTH PLAIN", kPlain}, "127.0.0.1:110: PLAIN refused: -ERR bad (hidden)"},
      {"PASS refused, quoting the password and its base64", "127.0.0.1",
       {FakePop3Fault::Refused("PASS", "-ERR secret is wrong (c2VjcmV0)\r\n")}, false,
       {"USER alice", "PASS secret"}, "127.0.0.1:110: PASS refused: -ERR (hidden) is wrong ((hidden))"},
      // Hidden before the cut at 400 bytes, so not even its start shows.
      {"PASS refused, the password across the cut", "127.0.0.1",
       {FakePop3Fault::Refused("PASS", "-ERR " + std::string(390, 'x') + " secret\r\n")}, false,
       {"USER alice", "PASS secret"},
       "127.0.0.1:110: PASS refused: -ERR " + std::string(390, 'x') + " (hid"},
      {"a greeting with control bytes", "127.0.0.1",
       {FakePop3Fault::Canned("", "-ERR \x1b[2J\x1b[31mfake\x08\x07\r\n")}, false, {},
       "127.0.0.1:110: the greeting is negative: -ERR ?[2J?[31mfake??"},
      {"no '+' ever comes", "pop3://127.0.0.1?auth=xoauth2", {FakePop3Fault::SilentAt("AUTH")},
       false, {"AUTH XOAUTH2"}, "127.0.0.1:110: no answer to AUTH XOAUTH2 within 1 second"},
      {"closed instead of an answer to the response", "pop3://127.0.0.1?auth=xoauth2",
       {FakePop3Fault::Canned("AUTH XOAUTH2", "+ \r\n"), FakePop3Fault::CloseAt(kXoauth2)},
       false, {"AUTH XOAUTH2", kXoauth2},
       "127.0.0.1:110: the connection ended without an answer to the XOAUTH2 response (a line "
       "of 46 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options = TwoMessages();
    options.faults = c.faults;
    FakePop3Server server(options);
    // Whole bodies are kept with the 300 ms idle limit, so the silent AUTH case ends quickly; its
    // reason still says within 1 second.
    CPop3Session session(CReplyReader::kKeepWholeBody, kIdleMs);
    bool result = !c.result;
    FinishWithin(seconds(10), c.name,
                 [&] { result = session.Login(Server(c.server), kUser, kPassword); });
    EXPECT_EQ(result, c.result);
    // The reason is compared whole, and in every case it is also searched for the password in
    // plain form.
    EXPECT_EQ(session.FailureReason().Data(), c.reason);
    EXPECT_EQ(std::string(session.FailureReason().Data()).find("secret"), std::string::npos);
    session.Close();
    ASSERT_TRUE(server.WaitForEnded(1));
    EXPECT_EQ(server.Commands(), c.seen);
  }
}

// No FakePop3Server runs in this test, so Login fails and leaves no connection.
TEST(SessionTest, LoginWithoutServerFails) {
  CPop3Session session;
  EXPECT_FALSE(session.Login(kHost, kUser, kPassword));
  EXPECT_FALSE(session.Connected());
}

// A read of a connection that the server closed ends at once. The session
// here has the shipped idle limit of 20 s, so the bound of 10 s tells a read
// that ended because the connection closed from one that waited it out.
TEST(SessionTest, ClosedConnectionEndsTheReadAtOnce) {
  // These are the bytes the server sends for RETR 1: the status line, then kFirst stuffed. The
  // offsets below are positions in this string.
  const std::string wire = "+OK " + std::to_string(kFirst.size()) + " octets\r\n" +
                           FakePop3Server::Stuffed(kFirst);
  struct Case {
    const char* name;
    FakePop3Fault fault;
  };
  // The cuts fall before, inside and after the status line, halfway through the body, and two
  // bytes before the end, which is inside the final end marker.
  const Case cases[] = {
      {"before the status line", FakePop3Fault::CloseAt("RETR 1")},
      {"inside the status line", FakePop3Fault::CloseAt("RETR 1", 3)},
      {"after the status line", FakePop3Fault::CloseAt("RETR 1", wire.find('\n') + 1)},
      {"inside the body", FakePop3Fault::CloseAt("RETR 1", wire.size() / 2)},
      {"inside the end marker", FakePop3Fault::CloseAt("RETR 1", wire.size() - 2)},
      {"after an endless body",
       FakePop3Fault::Endless("RETR 1", "+OK\r\n", std::string(1000, 'x') + "\r\n", 300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options = TwoMessages();
    options.faults = {c.fault};
    FakePop3Server server(options);
    // The session keeps at most 8000 body bytes and has the 20 s idle limit, far longer than the
    // 10 s bound below.
    CPop3Session session(8000);
    ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
    CText text(kUntouched);
    bool result = true;
    FinishWithin(seconds(10), c.name, [&] { result = Retr(session, text, 1); });
    EXPECT_FALSE(result);
    // A failed RETR leaves the text as it was, even when part of the body had already arrived.
    EXPECT_STREQ(text.Data(), kUntouched);
    // Nothing more can come: the next request fails at once too.
    FinishWithin(seconds(10), c.name, [&] { result = List(session, text, 1); });
    EXPECT_FALSE(result);
  }
}

// A server that stays silent without closing ends each kind of read after
// the idle limit.
TEST(SessionTest, SilentServerEndsTheReadAfterTheIdleLimit) {
  struct Case {
    const char* name;
    FakePop3Fault fault;
    std::function<bool(CPop3Session&)> run;
  };
  // Each run does its own Login, so one table covers silence at any step, the login included.
  auto retr = [](CPop3Session& s) {
    CText text;
    return s.Login(kHost, kUser, kPassword) && Retr(s, text, 1);
  };
  auto list = [](CPop3Session& s) {
    CText text;
    return s.Login(kHost, kUser, kPassword) && List(s, text, 1);
  };
  auto login = [](CPop3Session& s) { return s.Login(kHost, kUser, kPassword); };
  // The server falls silent at the start of the greeting or 4 bytes into it, before the answers to
  // USER, LIST 1 and the RETR status, or 30 bytes into the RETR answer.
  const Case cases[] = {
      {"greeting", FakePop3Fault::SilentAt(""), login},
      {"inside the greeting", FakePop3Fault::SilentAt("", 4), login},
      {"answer to USER", FakePop3Fault::SilentAt("USER"), login},
      {"answer to LIST", FakePop3Fault::SilentAt("LIST 1"), list},
      {"status of RETR", FakePop3Fault::SilentAt("RETR 1"), retr},
      {"middle of the body", FakePop3Fault::SilentAt("RETR 1", 30), retr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options = TwoMessages();
    options.faults = {c.fault};
    FakePop3Server server(options);
    CPop3Session session(CReplyReader::kKeepWholeBody, kIdleMs);
    bool result = true;
    FinishWithin(seconds(10), c.name, [&] { result = c.run(session); });
    EXPECT_FALSE(result);
  }
}

TEST(SessionTest, WithoutTransportNothingIsSent) {
  FakePop3Server server(TwoMessages());
  CPop3Session session;
  // With no connection, every kind of request must fail and leave the text as kUntouched.
  auto everyCommandFails = [&](const char* when) {
    SCOPED_TRACE(when);
    CText text(kUntouched);
    EXPECT_FALSE(session.Connected());
    EXPECT_FALSE(List(session, text, 1));
    EXPECT_FALSE(Retr(session, text, 1));
    EXPECT_FALSE(Top(session, text, 1));
    EXPECT_FALSE(Dele(session, 1));
    EXPECT_FALSE(Quit(session));
    EXPECT_STREQ(text.Data(), kUntouched);
  };
  everyCommandFails("new session");
  EXPECT_EQ(server.Connections(), 0);

  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  session.Close();
  everyCommandFails("after Close");
  ASSERT_TRUE(server.WaitForEnded(1));
  // Close sends no QUIT, and the failed calls after it send nothing, so the server saw only the
  // login lines.
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER alice", "PASS secret"}));
}

// A second Open closes the first connection without QUIT; a failed one
// leaves the session without any.
TEST(SessionTest, OpenAgainClosesTheFirstConnection) {
  FakePop3Server server(TwoMessages());
  CPop3Session session;
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  // The second Login opens a second connection; the first ends after USER and PASS, with no QUIT.
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Commands(1), (std::vector<std::string>{"USER alice", "PASS secret"}));

  // A name under .invalid cannot resolve, so Open fails. It still ends connection 2 first, as
  // WaitForEnded(2) and that connection's log, which has no QUIT, show.
  EXPECT_FALSE(session.Open(Server("no-such-host.invalid")));
  EXPECT_FALSE(session.Connected());
  ASSERT_TRUE(server.WaitForEnded(2));
  EXPECT_EQ(server.Commands(2), (std::vector<std::string>{"USER alice", "PASS secret"}));
}

TEST(SessionTest, CloseTwice) {
  FakePop3Server server(TwoMessages());
  CPop3Session session;
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  session.Close();
  // A second Close on a closed session adds nothing: still one connection and no extra line.
  session.Close();
  EXPECT_FALSE(session.Connected());
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER alice", "PASS secret"}));
}

TEST(SessionTest, CredentialsGoOutByteForByte) {
  // USER and PASS must carry these bytes unchanged: high bytes are not encoded, blanks and tabs
  // are not trimmed, %s and %d are not formatted, and long values are not cut.
  const struct {
    const char* name;
    std::string user;
    std::string password;
  } cases[] = {
      {"bytes of 0x80 and above", "al\x80ice\xff", "p\xe9ss\xa0w\xc3\xb6rd"},
      {"blanks, tabs and punctuation", "a b\tc", " %s%d \\ 'x'"},
      {"511 bytes each", std::string(511, 'u'), std::string(511, 'p')},
      {"longer than any parameter", std::string(1000, 'u'), std::string(3000, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server server(TwoMessages());
    CPop3Session session;
    // CText is built from c_str(), so these values must hold no NUL byte.
    ASSERT_TRUE(session.Login(kHost, CText(c.user.c_str()), CText(c.password.c_str())));
    EXPECT_EQ(LoggedBytes(server), (std::vector<std::string>{"USER " + c.user + "\r\n",
                                                             "PASS " + c.password + "\r\n"}));
  }
}

// The same conversation against servers that cut their answers into writes
// in different ways gives exactly the same results.
TEST(SessionTest, ChunkingOfTheAnswersChangesNothing) {
  // The loop builds one body line of 410 bytes (10 × 6 + 50 × 7), followed by a line starting with
  // '.', so a stuffed dot comes right after a long line.
  std::string longLine = "Subject: long\r\n\r\n";
  for (int i = 0; i < 60; ++i) longLine += "word" + std::to_string(i) + " ";
  longLine += "\r\n.dot after a long line\r\n";
  // Five messages: the two fixed ones, an empty one, the long line, and one with bytes of 0x80 and
  // above.
  const std::vector<std::string> mailbox = {kFirst, kSecond, "", longLine,
                                            "Subject: \xe9t\xe9\r\n\r\n\x80\xff\r\n"};

  // Results of a fixed run of requests, as one printable transcript.
  auto converse = [&](const FakePop3Options& options) {
    FakePop3Server server(options);
    CPop3Session session;
    std::vector<std::string> results;
    auto note = [&](bool ok, const CText& text) {
      results.push_back((ok ? "true " : "false ") + std::string(text.Data()));
    };
    CText none;
    note(session.Login(kHost, kUser, kPassword), none);
    // The loop asks for messages 1 to 6, so message 6, which does not exist, adds refusals to the
    // transcript.
    for (int n = 1; n <= 6; ++n) {
      CText list, retr, top;
      note(List(session, list, n), list);
      note(Retr(session, retr, n), retr);
      note(Top(session, top, n), top);
    }
    note(Dele(session, 2), none);
    note(Quit(session), none);
    return results;
  };

  FakePop3Options oneShot;
  oneShot.messages = mailbox;
  const std::vector<std::string> expected = converse(oneShot);
  // There are 21 entries: Login, three for each of 6 messages, then DELE and QUIT (1 + 18 + 2).
  // Message n's LIST, RETR and TOP sit at 3n - 2, 3n - 1 and 3n, so RETR 3 is entry 8, RETR 4 is
  // entry 11 and LIST 6 is entry 16.
  ASSERT_EQ(expected.size(), 21u);
  EXPECT_EQ(expected[0], "true ");
  EXPECT_EQ(expected[2], "true " + Retrieved(kFirst));
  EXPECT_EQ(expected[8], "true ");                 // RETR of the empty message
  EXPECT_EQ(expected[11], "true " + Retrieved(longLine));
  EXPECT_EQ(expected[16], "false -ERR no such message\r\n");  // LIST 6

  // chunk is the size of each write, and 0 sends answers whole, as the next test's traces say;
  // each of these servers must give the one-shot transcript entry for entry.
  const struct {
    const char* name;
    size_t chunk;
    unsigned pauseMs;
    bool statusApart;
  } servers[] = {
      {"byte at a time", 1, 0, false},
      {"byte at a time with pauses", 1, 1, false},
      {"two bytes", 2, 0, false},
      {"five bytes with pauses", 5, 1, false},
      {"status apart", 0, 0, true},
      {"status apart, three bytes", 3, 0, true},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    FakePop3Options options = oneShot;
    options.chunkSize = s.chunk;
    options.chunkPauseMs = s.pauseMs;
    options.statusApart = s.statusApart;
    EXPECT_EQ(converse(options), expected);
  }
}

TEST(SessionTest, LargeMessageKeepsOnlyTheBodyLimit) {
  // Every added line starts with '.', so the server stuffs each one, and over 5 MiB must be
  // unstuffed.
  std::string large = "Subject: large\r\n\r\n";
  while (large.size() < 5 * 1024 * 1024) large += ".a line that the server stuffs\r\n";
  FakePop3Options options;
  options.messages = {large, kFirst};
  FakePop3Server server(options);

  CPop3Session session(8000);
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  CText text;
  ASSERT_TRUE(Retr(session, text, 1));
  // The text is compared with the stored text, not the wire text, so the 8000 kept bytes are
  // already unstuffed.
  EXPECT_EQ(text.Length(), 8000u);
  EXPECT_EQ(std::string(text.Data()), large.substr(0, 8000));
  // The whole answer was read: the next one is in step.
  ASSERT_TRUE(Retr(session, text, 2));
  EXPECT_EQ(std::string(text.Data()), Retrieved(kFirst));
  ASSERT_TRUE(List(session, text, 1));
  EXPECT_EQ(std::string(text.Data()), "+OK 1 " + std::to_string(large.size()) + "\r\n");

  // Without a limit the whole message comes back as stored. The server
  // serves one connection at a time.
  session.Close();
  CPop3Session whole;
  ASSERT_TRUE(whole.Login(kHost, kUser, kPassword));
  ASSERT_TRUE(Retr(whole, text, 1));
  EXPECT_EQ(text.Length(), large.size() - 2);
  // EXPECT_EQ would print both strings of over 5 MiB on a failure; EXPECT_TRUE prints only the
  // expression.
  EXPECT_TRUE(std::string(text.Data()) == Retrieved(large));
}

// Answers the server got wrong, as canned bytes.
TEST(SessionTest, OddAnswers) {
  struct Case {
    const char* name;
    FakePop3Fault fault;
    std::function<bool(CPop3Session&, CText&)> run;
    bool result;
    std::string text;
  };
  auto retr1 = [](CPop3Session& s, CText& t) { return Retr(s, t, 1); };
  // The LIST cases show how a status line is judged: one starting with -ERR is negative whatever
  // follows, while * +OK 1 99 is positive and is handed back as it came.
  auto list1 = [](CPop3Session& s, CText& t) { return List(s, t, 1); };
  // The length 18 keeps the NULs in the canned answer: 8 bytes of status line, 6 of body line and
  // 4 of a last line with a NUL before the dot. RETR gives abc: the NUL is dropped from the body,
  // and that last line still ends the answer.
  const Case cases[] = {
      {"NUL bytes in status and body",
       FakePop3Fault::Canned("RETR 1", std::string("+OK\0 x\r\nab\0c\r\n\0.\r\n", 18)), retr1,
       true, "abc"},
      {"+OK in the middle of a LIST answer", FakePop3Fault::Canned("LIST 1", "* +OK 1 99\r\n"),
       list1, true, "* +OK 1 99\r\n"},
      {"-ERR that also holds +OK is negative", FakePop3Fault::Canned("LIST 1", "-ERR +OK\r\n"),
       list1, false, "-ERR +OK\r\n"},
      // Read as positive, this would wait for an end marker that never comes.
      {"RETR refused with +OK in the refusal",
       FakePop3Fault::Canned("RETR 1", "-ERR no such message (+OK)\r\n"), retr1, false,
       kUntouched},
      {"status line of megabytes without CR LF",
       FakePop3Fault::Canned("RETR 1", "+OK " + std::string(4 * 1024 * 1024, 'x')), retr1, false,
       kUntouched},
      {"bytes after a complete answer are dropped",
       FakePop3Fault::Canned("RETR 1", "+OK\r\nx\r\n.\r\n+OK stray\r\n"),
       [](CPop3Session& s, CText& t) {
         CText first;
         // The stray +OK after the end marker must not be taken as LIST 2's answer; LIST 2 gets
         // the server's own +OK 2 51\r\n, since kSecond is 51 bytes.
         return Retr(s, first, 1) && first.Equals("x") && List(s, t, 2);
       },
       true, "+OK 2 " + std::to_string(kSecond.size()) + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options = TwoMessages();
    options.faults = {c.fault};
    FakePop3Server server(options);
    CPop3Session session(8000);
    ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
    CText text(kUntouched);
    bool result = !c.result;
    FinishWithin(seconds(10), c.name, [&] { result = c.run(session, text); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(text.Data()), c.text);
  }
}

// An exchange that does not end in a complete answer breaks the session: it
// closes the connection, sends nothing more, and every later operation
// answers false at once. A refusal, however odd, does not.
TEST(SessionTest, BrokenExchangeEndsTheConversation) {
  struct Case {
    const char* name;
    FakePop3Fault fault;
    std::function<bool(CPop3Session&)> run;
    bool breaks;
  };
  auto dele1 = [](CPop3Session& s) { return Dele(s, 1); };
  auto retr1 = [](CPop3Session& s) {
    CText text;
    return Retr(s, text, 1);
  };
  auto top1 = [](CPop3Session& s) {
    CText text;
    return Top(s, text, 1);
  };
  // A message read in parts, to its end.
  auto parts1 = [](CPop3Session& s) {
    return s.Queue(Request::kRetr, 1) && s.ReadParts(10) && s.SkipParts();
  };
  // 1000 ms is 700 ms past the 300 ms idle limit, so the late answer arrives only after the read
  // has ended.
  const unsigned kLateMs = kIdleMs + 700;
  // An over-long status line is +OK, a blank and kMaxStatusLine x, with no CR LF, so it exceeds
  // the bound. Only the two refusals leave the session whole.
  const Case cases[] = {
      {"RETR in parts answered past the idle limit", FakePop3Fault::Late("RETR 1", kLateMs),
       parts1, true},
      {"reset inside the body of RETR in parts", FakePop3Fault::ResetAt("RETR 1", 30), parts1,
       true},
      {"status line over the bound, RETR in parts",
       FakePop3Fault::Canned("RETR 1", "+OK " + std::string(CReplyReader::kMaxStatusLine, 'x')),
       parts1, true},
      {"DELE answered past the idle limit", FakePop3Fault::Late("DELE 1", kLateMs), dele1, true},
      {"RETR answered past the idle limit", FakePop3Fault::Late("RETR 1", kLateMs), retr1, true},
      {"TOP answered past the idle limit", FakePop3Fault::Late("TOP 1", kLateMs), top1, true},
      {"closed instead of the answer to DELE", FakePop3Fault::CloseAt("DELE 1"), dele1, true},
      {"reset instead of the answer to DELE", FakePop3Fault::ResetAt("DELE 1"), dele1, true},
      {"reset inside the body of RETR", FakePop3Fault::ResetAt("RETR 1", 30), retr1, true},
      {"status line over the bound",
       FakePop3Fault::Canned("DELE 1", "+OK " + std::string(CReplyReader::kMaxStatusLine, 'x')),
       dele1, true},
      {"DELE refused", FakePop3Fault::Refused("DELE 1", "-ERR no\r\n"), dele1, false},
      {"DELE refused with +OK in the refusal",
       FakePop3Fault::Refused("DELE 1", "-ERR deletion refused, +OK not given\r\n"), dele1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Options options = TwoMessages();
    options.faults = {c.fault};
    FakePop3Server server(options);
    // 8000 body bytes with the 300 ms idle limit, so the late answers count as silence.
    CPop3Session session(8000, kIdleMs);
    ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
    bool result = true;
    FinishWithin(seconds(10), c.name, [&] { result = c.run(session); });
    EXPECT_FALSE(result);
    EXPECT_EQ(session.Broken(), c.breaks);
    EXPECT_EQ(session.Connected(), !c.breaks);

    // What follows: nothing at all after a break, the normal answers after
    // a refusal.
    CText text(kUntouched);
    bool list = !c.breaks;
    bool quit = !c.breaks;
    FinishWithin(seconds(10), c.name, [&] {
      list = List(session, text, 2);
      quit = Quit(session);
    });
    EXPECT_EQ(list, !c.breaks);
    EXPECT_EQ(quit, !c.breaks);
    session.Close();
    ASSERT_TRUE(server.WaitForEnded(1));
    std::vector<std::string> seen = server.Commands();
    seen.erase(seen.begin(), seen.begin() + 2);  // USER, PASS
    if (c.breaks) {
      // After a break, only the command that caused it went out: no LIST 2 and no QUIT.
      EXPECT_EQ(seen.size(), 1u);
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"DELE 1", "LIST 2", "QUIT"}));
    }
    // Nothing is deleted: after a break QUIT never goes out, and a refused DELE marks nothing.
    EXPECT_TRUE(server.Deleted().empty());
  }
}

// Answers to queued requests read in parts, one after the other: the bytes
// after the end of one answer are the start of the next.
TEST(SessionTest, QueuedAnswersInPartsComeInOrder) {
  // Size 0 sends each answer whole and size 3 cuts it into 3-byte writes, so write boundaries
  // differ from part boundaries.
  for (const size_t chunk : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(chunk == 0 ? "answers whole" : "answers 3 bytes at a time");
    FakePop3Options options = TwoMessages();
    options.chunkSize = chunk;
    FakePop3Server server(options);
    CPop3Session session;
    ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
    // All four requests are queued before any read, and their answers are then read back in queue
    // order.
    ASSERT_TRUE(session.Queue(Request::kUidl, 1));
    ASSERT_TRUE(session.Queue(Request::kRetr, 1));
    ASSERT_TRUE(session.Queue(Request::kRetr, 2));
    ASSERT_TRUE(session.Queue(Request::kRetr, 3));
    CText status, uid;
    EXPECT_TRUE(session.ReadStatus(status));
    // UidOfAnswer takes the uid out of the +OK line of UIDL 1; it must match the fake server's uid
    // for message 1.
    EXPECT_TRUE(UidOfAnswer(status, uid));
    EXPECT_EQ(std::string(uid.Data()), FakePop3Server::UidOf(1));
    for (const std::string& message : {kFirst, kSecond}) {
      ASSERT_TRUE(session.ReadParts(7));
      std::string whole;
      CText part;
      bool last = false;
      // NextPart sets last on the final part and the loop stops there; one more NextPart
      // afterwards must fail.
      while (!last && session.NextPart(part, last)) {
        EXPECT_LE(part.Length(), 7u);
        whole.append(part.Data(), part.Length());
      }
      EXPECT_TRUE(last);
      EXPECT_EQ(whole, Retrieved(message));
      EXPECT_FALSE(session.NextPart(part, last));
    }
    // RETR 3 is a refusal, not a break, so nothing is left due and the session stays usable.
    EXPECT_FALSE(session.ReadParts(7));  // no message 3
    EXPECT_FALSE(session.Broken());
    EXPECT_EQ(session.Due(), 0u);
    CText text;
    EXPECT_TRUE(List(session, text, 2));
    EXPECT_TRUE(Quit(session));
  }
}

// The session knows what it asked: a read of another kind than the answer
// due, or any read while an answer is still being handed out in parts,
// would put the conversation out of step. It is refused at once and breaks
// the session, and no byte goes out for it: a request queued before it is
// never sent.
TEST(SessionTest, AReadOutOfStepIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(CPop3Session&)> before;  // true when it went as expected
    std::function<bool(CPop3Session&)> read;
    std::vector<std::string> seen;  // after USER and PASS
  };
  // text and last are shared by the lambdas below, which take them by reference.
  CText text;
  bool last = false;
  auto queue = [](Request request, int32_t message) {
    return [=](CPop3Session& s) { return s.Queue(request, message); };
  };
  // RETR 1 begun in parts and one part taken; LIST 2 queued behind it.
  auto inParts = [&](CPop3Session& s) {
    // kFirst needs more than one 10-byte part, so after one NextPart its answer is still being
    // handed out when LIST 2 is queued.
    return s.Queue(Request::kRetr, 1) && s.ReadParts(10) && s.NextPart(text, last) && !last &&
           s.Queue(Request::kList, 2);
  };
  auto status = [&](CPop3Session& s) { return s.ReadStatus(text); };
  auto body = [&](CPop3Session& s) { return s.ReadBody(text); };
  auto parts = [&](CPop3Session& s) { return s.ReadParts(10); };
  // In the first five cases no command reaches the server. In the inParts cases RETR 1 does, but
  // the LIST 2 queued behind it does not.
  const Case cases[] = {
      {"a status line where a message is due", queue(Request::kRetr, 1), status, {}},
      {"a message where a status line is due", queue(Request::kList, 1), body, {}},
      {"parts where a status line is due", queue(Request::kDele, 1), parts, {}},
      {"parts where the one line of UIDL n is due", queue(Request::kUidl, 1), parts, {}},
      {"a status line with nothing due", [](CPop3Session&) { return true; }, status, {}},
      {"a status line while parts are due", inParts, status, {"RETR 1"}},
      {"a message while parts are due", inParts, body, {"RETR 1"}},
      {"parts while parts are due", inParts, parts, {"RETR 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server server(TwoMessages());
    CPop3Session session;
    ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
    ASSERT_TRUE(c.before(session));
    bool result = true;
    FinishWithin(seconds(10), c.name, [&] { result = c.read(session); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(session.Broken());
    EXPECT_FALSE(session.Connected());
    // A break drops every queued request, so nothing is due afterwards.
    EXPECT_EQ(session.Due(), 0u);
    ASSERT_TRUE(server.WaitForEnded(1));
    std::vector<std::string> seen = server.Commands();
    seen.erase(seen.begin(), seen.begin() + 2);  // USER, PASS
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(SessionTest, BrokenSessionStartsAfreshWithOpen) {
  FakePop3Options options = TwoMessages();
  options.faults = {FakePop3Fault::CloseAt("DELE 1")};
  // connection = 1 limits the scripted close to the first connection, so DELE 1 after the second
  // Login gets the normal answer.
  options.faults[0].connection = 1;
  FakePop3Server server(options);
  CPop3Session session;
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  EXPECT_FALSE(Dele(session, 1));
  EXPECT_TRUE(session.Broken());
  // Login on a broken session opens a new connection and clears Broken.
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  EXPECT_FALSE(session.Broken());
  EXPECT_TRUE(Dele(session, 1));
  CText answer;
  EXPECT_TRUE(Quit(session, answer));
  EXPECT_EQ(std::string(answer.Data()), "+OK bye\r\n");
  EXPECT_EQ(server.Deleted(), std::vector<int>{1});
}

TEST(SessionTest, RefusedQuitGivesItsAnswer) {
  FakePop3Options options = TwoMessages();
  options.faults = {FakePop3Fault::Refused("QUIT", "-ERR some deleted messages not removed\r\n")};
  FakePop3Server server(options);
  CPop3Session session;
  ASSERT_TRUE(session.Login(kHost, kUser, kPassword));
  EXPECT_TRUE(Dele(session, 1));
  CText answer;
  // A refused QUIT is an ordinary refusal: Quit returns false with the server's line, and the
  // session is not broken.
  EXPECT_FALSE(Quit(session, answer));
  EXPECT_FALSE(session.Broken());
  EXPECT_EQ(std::string(answer.Data()), "-ERR some deleted messages not removed\r\n");
  session.Close();
  ASSERT_TRUE(server.WaitForEnded(1));
  // After refusing QUIT, the fake server has deleted nothing, although DELE 1 was accepted.
  EXPECT_TRUE(server.Deleted().empty());
}

}  // namespace
