// mailquarry-exec, the command-line host: its parameter literals, its JSON
// lines, its output for people and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/params.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/procedure.h"

// The child gets this process's own environment, so variables set for the test run reach the tool
// as well.
extern char** environ;

namespace {

using host::Param;
using testing_support::BuildPath;

// A fake server that answers one request with canned bytes.
FakePop3Options Answering(const std::string& request, const std::string& bytes) {
  // Only the one request is faulted, and the canned bytes are the whole reply to it, status line
  // and terminator included, so each caller writes them as the server would send them.
  FakePop3Options options;
  options.faults.push_back(FakePop3Fault::Canned(request, bytes));
  return options;
}

// What a run of the program gave: its exit status and what it wrote; the
// procedure call inside it is read from its output.
struct ToolRun {
  // Stays -1 when the child could not be spawned or did not end by exit (for example, killed by a
  // signal), so no check for 0, 1 or 2 can pass by accident.
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes untranslated. A file that cannot be opened gives an empty string
// rather than an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Runs build/mailquarry-exec with the arguments, each one shell word, and
// keeps its exit status, stdout and stderr apart.
ToolRun RunTool(const std::vector<std::string>& args) {
  // mkdtemp replaces the six X's in place and creates the folder, so folder must be a writable
  // array, not a pointer to a literal.
  char folder[] = "/tmp/mq-exec-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string outPath = std::string(folder) + "/out";
  const std::string errPath = std::string(folder) + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a tool that reads stdin sees end of file at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // stdout and stderr go to separate files, created fresh and readable only by the owner. Keeping
  // them apart lets a test assert that one of them stays empty.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // posix_spawn is used, not posix_spawnp, so this path runs as given, with no PATH search.
  const std::string program = BuildPath("mailquarry-exec");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // posix_spawn takes char* const[], hence the casts. The strings in args and program outlive the
  // call, so the pointers stay valid while the child starts.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns an error number instead of setting errno; 0 means the child was started.
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun outcome;
  if (spawned == 0) {
    int raw = 0;
    // Blocks until the child ends, so both files are complete before they are read.
    waitpid(child, &raw, 0);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  // The files are read and removed even when spawning failed, so the temporary folder is gone
  // before the exception below is thrown.
  outcome.out = ReadFile(outPath);
  outcome.err = ReadFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  rmdir(folder);
  if (spawned != 0) throw std::runtime_error("cannot run " + program);
  return outcome;
}

// Splits on newline. A final newline adds no empty element, but an empty line inside the text
// does: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The JSON line of message 20001 with a text already written as JSON.
std::string MessageLine(const std::string& jsonText) {
  return "{\"op\":\"srv_sendmsg\",\"type\":2,\"number\":20001,\"class\":1,\"state\":1,"
         "\"procnamelen\":0,\"line\":304,\"text\":\"" +
         jsonText + "\",\"textlen\":-1}";
}
// The text a negative fifth parameter gives.
const std::string kNegativeMsg = MessageLine("Parameter 5 can not be negative.");
// The done line that ends a failed call: status 3 and a count of 0.
const std::string kErrorDone = "{\"op\":\"srv_senddone\",\"status\":3,\"info\":0,\"count\":0}";

// srv_paraminfo as the host writes it: without a buffer (the description),
// then with one (the value).
std::string InfoLine(int param, int buffer, int type, int maxlen, int actuallen, int null) {
  // result is 1 in every line this builds, as the host writes it for a call that succeeded.
  return "{\"op\":\"srv_paraminfo\",\"param\":" + std::to_string(param) +
         ",\"buffer\":" + std::to_string(buffer) + ",\"type\":" + std::to_string(type) +
         ",\"maxlen\":" + std::to_string(maxlen) + ",\"actuallen\":" +
         std::to_string(actuallen) + ",\"null\":" + std::to_string(null) + ",\"result\":1}";
}

// The parameter lines of a call with varchar literals of the given lengths
// and an int, each read whole through srv_paraminfo.
std::vector<std::string> ParamLines(const std::vector<int>& textLengths) {
  // The call first asks how many parameters there are. The result 5 matches the four texts plus
  // the int appended below, so textLengths must hold exactly four lengths.
  std::vector<std::string> lines = {"{\"op\":\"srv_rpcparams\",\"result\":5}"};
  int n = 0;
  for (const int length : textLengths) {
    ++n;
    for (const int buffer : {0, 1}) {
      // For an empty text only the description line is written, with maxlen raised to 1, since
      // there is no value to read. {9, 1, 1, 4} gives eight text lines; {9, 0, 1, 4} gives seven.
      if (buffer == 0 || length > 0) {
        lines.push_back(InfoLine(n, buffer, SRVBIGVARCHAR, std::max(length, 1), length, 0));
      }
    }
  }
  // The fifth parameter is always a 4-byte int that is not NULL here. A NULL fifth needs these two
  // lines changed, as nullParam5 does below.
  lines.push_back(InfoLine(5, 0, SRVINTN, 4, 4, 0));
  lines.push_back(InfoLine(5, 1, SRVINTN, 4, 4, 0));
  return lines;
}

// a is taken by value, so appending to it leaves the caller's vector untouched.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ExecJson, FailingCallGivesEveryOperationThenTheReturnValue) {
  // -1 parses, but the procedure refuses it after reading every parameter. The lengths 9, 5, 6 and
  // 4 are the byte counts of the four quoted texts, and the exit status equals the return value.
  const ToolRun run = RunTool({"--json", "'127.0.0.1', 'alice', 'secret', 'read', -1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Lines(run.out), Joined(ParamLines({9, 5, 6, 4}),
                                   {kNegativeMsg, kErrorDone, "{\"op\":\"return\",\"value\":1}"}));
}

TEST(ExecJson, ListingGivesTheResultSetOperations) {
  // The listing comes straight from the canned reply, so the row's id is 2 and its text "340".
  FakePop3Server server(Answering("LIST 2", "+OK 2 340\r\n"));
  const ToolRun run = RunTool({"--json", "'127.0.0.1', 'alice', 'secret', 'list', 2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> results = {
      "{\"op\":\"srv_describe\",\"column\":1,\"name\":\"id\",\"namelen\":-1,\"desttype\":56,"
      "\"destlen\":1,\"srctype\":56,\"srclen\":1}",
      "{\"op\":\"srv_describe\",\"column\":2,\"name\":\"message\",\"namelen\":-1,\"desttype\":167,"
      "\"destlen\":8000,\"srctype\":167,\"srclen\":0}",
      "{\"op\":\"srv_setcoldata\",\"column\":1}",
      "{\"op\":\"srv_setcoldata\",\"column\":2}",
      "{\"op\":\"srv_setcollen\",\"column\":2,\"len\":3}",
      "{\"op\":\"srv_sendrow\",\"id\":2,\"message\":\"340\"}",
      "{\"op\":\"srv_senddone\",\"status\":16,\"info\":0,\"count\":1}",
      "{\"op\":\"return\",\"value\":0}",
  };
  // Rows carry each column under its described name. srv_setcollen gives 3, the byte length of
  // "340".
  EXPECT_EQ(Lines(run.out), Joined(ParamLines({9, 5, 6, 4}), results));
  // Waiting for the one connection to end makes the command list complete before it is compared.
  ASSERT_TRUE(server.WaitForEnded(1));
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"USER alice", "PASS secret", "LIST 2"}));
}

// A row's bytes of 0x80 and up come out as \u00XX, so the string read as
// Latin-1 gives back the exact bytes; control bytes are escaped as JSON needs.
TEST(ExecJson, RowBytesAreWrittenSoTheyCanBeReadBack) {
  // The message holds a Latin-1 byte, a quote, a backslash, a tab, a control byte and 0xFF. The
  // lone dot line ends it and, with the CRLF before it, is not part of the row.
  FakePop3Server server(
      Answering("RETR 1", "+OK\r\nSubject: caf\xE9\r\n\r\n\"\\\t\x01\xFF\r\n.\r\n"));
  // The command is in capitals here and in lower case elsewhere; both are accepted.
  const ToolRun run = RunTool({"--json", "'127.0.0.1', 'alice', 'secret', 'READ', 1"});
  EXPECT_EQ(run.status, 0);
  const std::string row =
      "{\"op\":\"srv_sendrow\",\"id\":1,"
      "\"message\":\"Subject: caf\\u00E9\\r\\n\\r\\n\\\"\\\\\\t\\u0001\\u00FF\"}";
  const std::vector<std::string> lines = Lines(run.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << run.out;
}

TEST(ExecForPeople, ShowsTheResultSetAndItsCount) {
  FakePop3Server server(Answering("RETR 1", "+OK\r\nSubject: hi\r\n\r\nbody\r\n.\r\n"));
  // Without --json the output is a table: each column at its width, with one space between
  // columns. A text of several lines continues on lines indented past the id column (11 characters
  // plus the space). The empty line between header and body shows as that indentation alone.
  const ToolRun run = RunTool({"'127.0.0.1', 'alice', 'secret', 'read', 1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "id          message\n"
            "----------- ----------------------------------------\n"
            "1           Subject: hi\n"
            "            \n"
            "            body\n"
            "\n"
            "(1 row affected)\n");
}

// Every column of a wider result set, by its described name in column
// order: ints as numbers, texts as strings.
TEST(ExecJson, WholeMessageRowsCarryEveryColumn) {
  FakePop3Options options;
  // With messages set instead of a canned reply, the fake server serves a whole mailbox. "uid-1"
  // in the row is the unique id it gives the first message.
  options.messages = {"Subject: caf\xE9\r\n\r\nbody\r\n"};
  FakePop3Server server(options);
  const ToolRun run = RunTool({"--json", "'127.0.0.1', 'alice', 'secret', 'read_whole', 1"});
  EXPECT_EQ(run.status, 0);
  const std::string row =
      "{\"op\":\"srv_sendrow\",\"id\":1,\"uid\":\"uid-1\",\"part\":1,\"last\":1,"
      "\"message\":\"Subject: caf\\u00E9\\r\\n\\r\\nbody\"}";
  const std::vector<std::string> lines = Lines(run.out);
  // part 1 and last 1 because the body fits in one row. The message's final CRLF is not in the
  // text.
  EXPECT_NE(std::find(lines.begin(), lines.end(), row), lines.end()) << run.out;
}

TEST(ExecForPeople, ShowsEveryColumnAndNotes) {
  FakePop3Options options;
  options.messages = {"Subject: hi\r\n\r\nbody\r\n"};
  // The server gives no unique ids, so the uid column stays blank and a note follows the rows.
  options.uidl = false;
  FakePop3Server server(options);
  const ToolRun run = RunTool({"'127.0.0.1', 'alice', 'secret', 'READ_WHOLE', 1"});
  EXPECT_EQ(run.status, 0);
  // Continuation lines start at the message column: the widths of id, uid, part and last (11, 70,
  // 11, 11), each followed by one space, make 107 characters.
  const std::string indent(11 + 1 + 70 + 1 + 11 + 1 + 11 + 1, ' ');
  // The note comes after the rows and before the blank line and the row count.
  EXPECT_EQ(run.out,
            "id          uid" + std::string(67, ' ') + " part        last        message\n" +
                std::string(11, '-') + " " + std::string(70, '-') + " " + std::string(11, '-') +
                " " + std::string(11, '-') + " " + std::string(40, '-') + "\n" +
                "1           " + std::string(70, ' ') + " 1           1           Subject: hi\n" +
                indent + "\n" + indent + "body\n" +
                "The server gave no unique id (UIDL) for 1 message; its uid is empty.\n"
                "\n(1 row affected)\n");
}

// --columns shows the columns named, in that order, each cut to its width
// (UTF-8 characters, not bytes); --binary-as-text a varbinary's bytes as
// its text, its lines under the column.
TEST(ExecForPeople, ShapesColumnsForANarrowTerminal) {
  FakePop3Options options;
  // The first message has an encoded-word sender and a UTF-8 subject; the second carries a CSV
  // attachment.
  options.messages = {
      "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\r\nSubject: Gr\xC3\xBC\xC3\x9F"
      "e aus M\xC3\xBCnchen\r\n\r\nbody\r\n",
      "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=a.csv\r\n\r\n"
      "a,b\r\n1,2\r\n"};
  FakePop3Server server(options);
  // subject keeps its default width of 70, while id is cut to 2 and sender to 14.
  ToolRun run = RunTool({"--columns", "id:2,subject,sender:14",
                         "'127.0.0.1', 'alice', 'secret', 'ENVELOPE', 1"});
  EXPECT_EQ(run.status, 0);
  // The subject has 17 characters but more bytes, and its padding is 70 - 17 spaces, so widths are
  // counted in characters. The decoded sender, 13 characters, gets one trailing space to fill 14,
  // and its address is not in this column.
  EXPECT_EQ(run.out,
            "id subject                                                                "
            "sender\n"
            "-- ---------------------------------------------------------------------- "
            "--------------\n"
            "1  Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen" + std::string(70 - 17, ' ') +
                " J\xC3\xBCrgen M\xC3\xBCller \n"
                "\n(1 row affected)\n");
  // filename:6 cuts the header to six characters. data keeps a width of 40, and its bytes, shown
  // as text, split into lines that continue under the column, seven characters in.
  run = RunTool({"--binary-as-text", "--columns", "filename:6,data",
                 "'127.0.0.1', 'alice', 'secret', 'ATTACHMENTS', 2"});
  EXPECT_EQ(run.status, 0);
  // Only the output up to and including the newline after "1,2" (its position plus 4) is compared.
  EXPECT_EQ(run.out.substr(0, run.out.find("1,2") + 4),
            "filena data\n"
            "------ ----------------------------------------\n"
            "a.csv  a,b\n"
            "       1,2\n");
  // A column the result set does not have is left out, and said so.
  run = RunTool({"--columns", "id,nope", "'127.0.0.1', 'alice', 'secret', 'LIST', 1"});
  // A missing column is not a usage error: the run still exits 0 and shows the columns it has.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("no column nope"), std::string::npos) << run.err;
}

// The note that deletions did not happen is an informational message: for
// people its text alone, before the row count; in JSON its srv_sendmsg line.
TEST(ExecNote, ShowsTheInformationalMessage) {
  // The note repeats the server's refusal. It has no characters that JSON escapes, so it goes into
  // the expected JSON line as is.
  const std::string note =
      "Nothing was deleted: the POP3 server refused QUIT: -ERR some deleted messages not removed";
  FakePop3Options options;
  options.messages = {"Subject: one\r\n\r\nbody\r\n"};
  // Only QUIT is refused, and deletions marked by DELE take effect at QUIT, so the server ends
  // with nothing deleted.
  options.faults = {FakePop3Fault::Refused("QUIT", "-ERR some deleted messages not removed\r\n")};
  {
    // The inner scope ends this server before the second one is made, so each run talks to a
    // server of its own.
    FakePop3Server server(options);
    const ToolRun run = RunTool({"'127.0.0.1', 'alice', 'secret', 'DEL', 1"});
    EXPECT_EQ(run.status, 0);
    // The header is printed, then the note in place of rows, and the count is 0.
    EXPECT_EQ(run.out, "id          message\n"
                       "----------- ----------------------------------------\n" +
                           note + "\n\n(0 rows affected)\n");
    ASSERT_TRUE(server.WaitForEnded(1));
    EXPECT_TRUE(server.Deleted().empty());
  }
  FakePop3Server server(options);
  // In JSON the note is the third line from the end, before the done line and the return.
  const ToolRun run = RunTool({"--json", "'127.0.0.1', 'alice', 'secret', 'DEL', 1"});
  EXPECT_EQ(run.status, 0);
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "{\"op\":\"srv_sendmsg\",\"type\":1,\"number\":20003,\"class\":0,\"state\":1,"
            "\"procnamelen\":0,\"line\":0,\"text\":\"" + note + "\",\"textlen\":-1}");
  EXPECT_EQ(lines[lines.size() - 2], "{\"op\":\"srv_senddone\",\"status\":16,\"info\":0,\"count\":0}");
  EXPECT_EQ(lines.back(), "{\"op\":\"return\",\"value\":0}");
}

TEST(ExecForPeople, ShowsAFailureAsSqlServerMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"'127.0.0.1', 'alice', 'secret', 'read', -1"},
       "Msg 20001, Level 1, State 1, Line 304\nParameter 5 can not be negative.\n"},
      // The reason of a failed login is an informational message: its text
      // alone, before the error.
      {{"'127.0.0.1', 'alice', 'secret', 'read', 0"},
       "127.0.0.1:110: the connection was refused\n"
       "Msg 20001, Level 1, State 1, Line 304\nCan not establish connection to POP3 server.\n"},
      {{"'127.0.0.1', 'alice', 'secret', 'READ_ALL', 0"},
       "Msg 20001, Level 1, State 1, Line 304\nParameter 4 is wrong.\n"
       "Use anyone from the list: READ,READ_TOP,READ_DEL,READ_TOP_DEL,LIST,DEL,"
       "READ_WHOLE,READ_WHOLE_DEL,UIDL,ENVELOPE,HEADERS,READ_TEXT,ATTACHMENTS\n"},
      {{},
       "Msg 20001, Level 1, State 1, Line 304\nUsage:\n"
       "exec master..mailquarry 'server', 'user', 'password', 'command', message_id\n"
       "\tcommand:\n\t\tREAD\t\tread message\n\t\tREAD_TOP\tread message header only\n"
       "\t\tREAD_DEL\tread message and delete it from email box\n"
       "\t\tREAD_TOP_DEL\tread message header only and delete the message from email box\n"
       "\t\tLIST\t\tshow scan listing\n\t\tDEL\t\tdelete message from email box\n"
       "\t\tREAD_WHOLE\tread whole message, in rows of 8000 bytes (id, uid, part, last, message)\n"
       "\t\tREAD_WHOLE_DEL\tread whole message and delete it from email box\n"
       "\t\tUIDL\t\tshow unique-id listing\n"
       "\t\tENVELOPE\tread sender, recipients, subject and date, decoded, one row per message "
       "(id, uid, sent, sender, sender_address, recipients, cc, subject, message_id)\n"
       "\t\tHEADERS\t\tread header fields, decoded, one row per field (id, uid, position, "
       "name, value)\n"
       "\t\tREAD_TEXT\tread the text of each message, decoded, in rows of 4000 characters "
       "(id, uid, section, content_type, part, last, text)\n"
       "\t\tATTACHMENTS\tread the attached files of each message, decoded, in rows of 8000 "
       "bytes (id, uid, section, filename, content_type, part, last, data)\n"
       "\tmess_id:\n\t\t0 - all messages\n\t\t>0 - message-number\n\n"},
  };
  // Every case exits 1 with the failure on stdout in the form "Msg number, Level, State, Line" and
  // nothing on stderr. The case with id 0 starts a connection, and since no fake server is made in
  // this test, the refused-connection reason comes first.
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

// How the literals reach the procedure, seen in the JSON lines.
TEST(ExecLiterals, BecomeTheParametersTheProcedureReads) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // the whole output
  };
  const std::string noConnection = MessageLine("Can not establish connection to POP3 server.");
  const std::string refused =
      "{\"op\":\"srv_sendmsg\",\"type\":1,\"number\":20002,\"class\":0,\"state\":1,"
      "\"procnamelen\":0,\"line\":0,\"text\":\"127.0.0.1:110: the connection was refused\","
      "\"textlen\":-1}";
  const std::string null = MessageLine("Parameter 5 can not be NULL.");
  const std::string usage = MessageLine(
      "Usage:\\nexec master..mailquarry 'server', 'user', 'password', 'command', message_id\\n"
      "\\tcommand:\\n\\t\\tREAD\\t\\tread message\\n\\t\\tREAD_TOP\\tread message header only\\n"
      "\\t\\tREAD_DEL\\tread message and delete it from email box\\n"
      "\\t\\tREAD_TOP_DEL\\tread message header only and delete the message from email box\\n"
      "\\t\\tLIST\\t\\tshow scan listing\\n\\t\\tDEL\\t\\tdelete message from email box\\n"
      "\\t\\tREAD_WHOLE\\tread whole message, in rows of 8000 bytes (id, uid, part, last, message)\\n"
      "\\t\\tREAD_WHOLE_DEL\\tread whole message and delete it from email box\\n"
      "\\t\\tUIDL\\t\\tshow unique-id listing\\n"
      "\\t\\tENVELOPE\\tread sender, recipients, subject and date, decoded, one row per message "
      "(id, uid, sent, sender, sender_address, recipients, cc, subject, message_id)\\n"
      "\\t\\tHEADERS\\t\\tread header fields, decoded, one row per field (id, uid, position, "
      "name, value)\\n"
      "\\t\\tREAD_TEXT\\tread the text of each message, decoded, in rows of 4000 characters "
      "(id, uid, section, content_type, part, last, text)\\n"
      "\\t\\tATTACHMENTS\\tread the attached files of each message, decoded, in rows of 8000 "
      "bytes (id, uid, section, filename, content_type, part, last, data)\\n"
      "\\tmess_id:\\n\\t\\t0 - all messages\\n\\t\\t>0 - message-number\\n");
  const std::string failed = "{\"op\":\"return\",\"value\":1}";
  // For a NULL fifth parameter the value line is dropped, and its description gives actuallen 0
  // and null 1.
  std::vector<std::string> nullParam5 = ParamLines({9, 1, 1, 4});
  nullParam5.pop_back();
  nullParam5.back() = InfoLine(5, 0, SRVINTN, 4, 0, 1);
  // The same call from a host without srv_paraminfo, which a SQL Server
  // 2005 or later cuts at 255 bytes: a 300-byte user reaches the procedure
  // as 255 bytes, and the server gets those.
  std::vector<std::string> legacy300 = {"{\"op\":\"srv_rpcparams\",\"result\":5}"};
  int n = 0;
  // Without srv_paraminfo, each parameter's info call fails (result 0), then type, length and data
  // are read one call each. The fifth gets a different type code from the four texts. 255 is the
  // length of the 300-byte user after the cut described above.
  for (const int length : {9, 255, 1, 4, 4}) {
    const std::string p = std::to_string(++n);
    legacy300.push_back("{\"op\":\"srv_paraminfo\",\"param\":" + p + ",\"buffer\":0,\"result\":0}");
    legacy300.push_back("{\"op\":\"srv_paramtype\",\"param\":" + p +
                        ",\"result\":" + (n == 5 ? "38" : "39") + "}");
    legacy300.push_back("{\"op\":\"srv_paramlen\",\"param\":" + p +
                        ",\"result\":" + std::to_string(length) + "}");
    legacy300.push_back("{\"op\":\"srv_paramdata\",\"param\":" + p + "}");
  }
  // A user text of 300 bytes, longer than the 255-byte cut.
  const std::string user300(300, 'u');
  // The same from a server whose library has no srv_paraminfo at all.
  std::vector<std::string> noParamInfo;
  // A library without the function is never asked for it, so its lines drop out and every other
  // call stays as in legacy300.
  for (const std::string& line : legacy300) {
    if (line.find("srv_paraminfo") == std::string::npos) noParamInfo.push_back(line);
  }
  // char, nchar and nvarchar through srv_paraminfo: whole, with their types.
  std::vector<std::string> typed = {"{\"op\":\"srv_rpcparams\",\"result\":5}",
                                    InfoLine(1, 0, SRVNVARCHAR, 18, 18, 0),
                                    InfoLine(1, 1, SRVNVARCHAR, 18, 18, 0),
                                    InfoLine(2, 0, SRVBIGCHAR, 10, 10, 0),
                                    InfoLine(2, 1, SRVBIGCHAR, 10, 10, 0),
                                    InfoLine(3, 0, SRVNCHAR, 60, 60, 0),
                                    InfoLine(3, 1, SRVNCHAR, 60, 60, 0),
                                    InfoLine(4, 0, SRVBIGVARCHAR, 4, 4, 0),
                                    InfoLine(4, 1, SRVBIGVARCHAR, 4, 4, 0),
                                    InfoLine(5, 0, SRVINTN, 8, 8, 0)};
  const Case cases[] = {
      {"doubled quote is one quote, sign",
       {"--json", "'127.0.0.1', 'o''brien', '''', 'READ', -1"},
       Joined(ParamLines({9, 7, 1, 4}), {kNegativeMsg, kErrorDone, failed})},
      {"plus sign, no spaces",
       {"--json", "'127.0.0.1','a','b','read',+7"},
       Joined(ParamLines({9, 1, 1, 4}), {refused, noConnection, kErrorDone, failed})},
      {"NULL in any case",
       {"--json", "'127.0.0.1', 'a', 'b', 'read', nUlL"},
       Joined(nullParam5, {null, kErrorDone, failed})},
      {"several words are joined with a space",
       {"--json", "'127.0.0.1',", "'a", "b',", "'c',", "'read',", "-2"},
       Joined(ParamLines({9, 3, 1, 4}), {kNegativeMsg, kErrorDone, failed})},
      {"empty list",
       {"--json", ""},
       {"{\"op\":\"srv_rpcparams\",\"result\":0}", usage, kErrorDone, failed}},
      {"only spaces",
       {"--json", "  "},
       {"{\"op\":\"srv_rpcparams\",\"result\":0}", usage, kErrorDone, failed}},
      {"2005 host without srv_paraminfo",
       {"--json", "--host-version", "2005", "--without-paraminfo",
        "'127.0.0.1', '" + user300 + "', 'p', 'read', 0"},
       Joined(legacy300, {refused, noConnection, kErrorDone, failed})},
      {"2005 host whose library has no srv_paraminfo",
       {"--json", "--library", BuildPath("without-paraminfo/libmailquarry.so"),
        "'127.0.0.1', '" + user300 + "', 'p', 'read', 0"},
       Joined(noParamInfo, {refused, noConnection, kErrorDone, failed})},
      {"N'text', CAST to char, nchar and bigint",
       {"--json", "N'127.0.0.1', CAST('alice' AS char(10)), CAST(N'secret' AS nchar), 'read', "
                  "CAST(1 AS bigint)"},
       Joined(typed, {MessageLine("Parameter data type is wrong."), kErrorDone, failed})},
  };
  // SCOPED_TRACE names the failing case. Every case ends in a failed call and exits 1, and its
  // whole stdout is compared line by line. Cases that get past the parameter checks try to connect
  // and add the refused note and the connection error before the done line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Lines(run.out), c.lines);
  }
}

// The attention flag, set once the first row was sent: the call ends there
// (no DELE, no QUIT: the server deletes nothing), the one srv_got_attention
// that answered TRUE is in the transcript, then the done status without a
// count, and the return line says how long after the flag the procedure
// returned. A host library without srv_got_attention is never asked: the
// call runs to its end, transcript for transcript as without the flag.
TEST(ExecAttention, EndsTheCallAtTheFlag) {
  const std::string params = "'127.0.0.1', 'alice', 'secret', 'READ_DEL', 0";
  // Each call builds a fresh two-message mailbox, so the runs share no state. It waits until every
  // connection the server saw has ended before reading which messages were deleted.
  const auto run = [&](const std::vector<std::string>& options, std::vector<int>* deleted) {
    FakePop3Options mailbox;
    mailbox.messages = {"Subject: one\r\n\r\nOne.\r\n", "Subject: two\r\n\r\nTwo.\r\n"};
    FakePop3Server server(mailbox);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(params);
    const ToolRun outcome = RunTool(args);
    EXPECT_TRUE(server.WaitForEnded(server.Connections()));
    *deleted = server.Deleted();
    return outcome;
  };
  std::vector<int> deleted;
  // Without the flag both messages are read and deleted, and the run exits 0.
  const ToolRun plain = run({}, &deleted);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
  const std::vector<std::string> plainLines = Lines(plain.out);
  const auto startsWith = [](const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
  };
  // The first row line marks where the flag cuts the call in the attended run.
  const auto firstRow = std::find_if(plainLines.begin(), plainLines.end(), [&](const std::string& l) {
    return startsWith(l, "{\"op\":\"srv_sendrow\"");
  });
  ASSERT_NE(firstRow, plainLines.end());

  // With the flag set after one row: exit 1, nothing deleted, and every line up to the first row
  // matches the plain run exactly.
  const ToolRun attended = run({"--attention-after-rows", "1"}, &deleted);
  EXPECT_EQ(attended.status, 1);
  EXPECT_TRUE(deleted.empty());
  std::vector<std::string> lines = Lines(attended.out);
  ASSERT_FALSE(lines.empty());
  const std::string ret = lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, Joined(std::vector<std::string>(plainLines.begin(), firstRow + 1),
                          {"{\"op\":\"srv_got_attention\",\"result\":1}",
                           "{\"op\":\"srv_senddone\",\"status\":1,\"info\":0,\"count\":0}"}));
  // The time after the flag varies, so only the start of the return line is compared.
  EXPECT_TRUE(startsWith(ret, "{\"op\":\"return\",\"value\":1,\"ms_after_attention\":")) << ret;

  // A library without srv_got_attention never sees the flag: exit 0, both messages deleted, and
  // all lines but the return match the plain run.
  const ToolRun without = run({"--library", BuildPath("without-attention/libmailquarry.so"),
                               "--attention-after-rows", "1"},
                              &deleted);
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
  lines = Lines(without.out);
  ASSERT_FALSE(lines.empty());
  lines.pop_back();
  EXPECT_EQ(lines, std::vector<std::string>(plainLines.begin(), plainLines.end() - 1));

  // For people: the rows before the flag, and a line on stderr.
  FakePop3Options mailbox;
  mailbox.messages = {"Subject: one\r\n\r\nOne.\r\n"};
  // A server slow enough that the flag is surely set before the first row,
  // however late the host's timer thread runs.
  mailbox.chunkSize = 8;
  mailbox.chunkPauseMs = 100;
  FakePop3Server server(mailbox);
  const ToolRun people = RunTool({"--attention-after-ms", "0", params});
  EXPECT_EQ(people.status, 1);
  // stdout stays empty, without even the table header, when the flag comes before any row.
  EXPECT_EQ(people.out, "");
  EXPECT_NE(people.err.find("mailquarry-exec: the attention flag was set "), std::string::npos)
      << people.err;
}

// Anything wrong with the tool's own command line: exit 2, a message on
// stderr, and the procedure is not called (nothing on stdout).
TEST(ExecUsageErrors, ExitTwoWithoutCallingTheProcedure) {
  struct Case {
    std::vector<std::string> args;
    std::string inMessage;
  };
  // The cases cover several faults. A trailing comma is refused, with the text around it quoted.
  // --host-version takes only 2000 or 2005, so 2008 fails. --attention-after-ms needs a number of
  // 0 or more, and 0 rows is refused. A --columns width must be a positive number, and no name may
  // be empty. For the library without __GetXpVersion, that name is in the message.
  const Case cases[] = {
      {{"--json", "'127.0.0.1', 'alice"}, "unterminated"},
      {{"--json", "'127.0.0.1', alice, 'secret', 'read', 0"}, "alice"},
      {{"--json", "'a', 'b', 'c', 'read', 0,"}, "'read', 0,"},
      {{"--json", "'a' 'b'"}, "'a' 'b'"},
      {{"--json", "1.5"}, "1.5"},
      {{"--json", "2147483648"}, "2147483648"},
      {{"--json", "NULLS"}, "NULLS"},
      {{"--json", "--verbose", "0"}, "--verbose"},
      {{"--json", "--library"}, "--library"},
      {{"--json", "--host-version"}, "--host-version"},
      {{"--json", "--host-version", "2008", "''"}, "2008"},
      {{"--json", "--attention-after-ms"}, "--attention-after-ms"},
      {{"--json", "--attention-after-ms", "-1", "''"}, "--attention-after-ms"},
      {{"--json", "--attention-after-ms", "soon", "''"}, "--attention-after-ms"},
      {{"--json", "--attention-after-rows", "0", "''"}, "--attention-after-rows"},
      {{"--columns"}, "--columns"},
      {{"--columns", "id:0", "''"}, "--columns id:0"},
      {{"--columns", "id,,message", "''"}, "--columns id,,message"},
      {{"--columns", "id:x", "''"}, "--columns id:x"},
      {{"--json", "--library", "/nonexistent/libmailquarry.so", "''"},
       "/nonexistent/libmailquarry.so"},
      {{"--json", "--library", BuildPath("libopends60.so"), "''"}, "__GetXpVersion"},
  };
  // Every case gets status 2, nothing on stdout, and stderr naming the tool and the part that went
  // wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("mailquarry-exec: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.inMessage), std::string::npos) << run.err;
  }
}

TEST(ExecHelp, ExplainsTheCommandLine) {
  // Help goes to stdout with exit 0. Each fragment is checked on its own, so the test does not
  // depend on the layout.
  const ToolRun run = RunTool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const char* needed :
       {"mailquarry-exec [--json] [--library PATH] [--host-version 2000|2005]",
        "[--without-paraminfo] [--attention-after-ms N]",
        "[--attention-after-rows N] [--columns LIST]", "[--binary-as-text] PARAMS...",
        "--columns NAME[:WIDTH],...", "sqlcmd -y",
        "'text'", "N'text'", "''", "NULL", "CAST(value AS type)", "char(n)", "nchar(n)", "tinyint",
        "smallint", "bigint", "--json", "\\u00XX", "--library PATH", "--host-version",
        "--without-paraminfo", "--attention-after-ms", "ms_after_attention", "Exit status",
        "2 for a usage error"}) {
    EXPECT_NE(run.out.find(needed), std::string::npos) << needed;
  }
}

TEST(ExecVersion, PrintsTheReleaseVersion) {
  // MQ_SOURCE_DIR comes from the build. The trim removes trailing CR and LF. A file of only line
  // ends becomes empty, since find_last_not_of gives npos and npos + 1 wraps to 0, and the assert
  // stops there.
  std::string version = ReadFile(std::string(MQ_SOURCE_DIR) + "/VERSION");
  version.erase(version.find_last_not_of("\r\n") + 1);
  ASSERT_FALSE(version.empty());
  // --version wins over --json and over the parameters given after it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--json", "--version", "'x'"}}) {
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "mailquarry-exec " + version + "\n");
    EXPECT_EQ(run.err, "");
  }
}

// The parser itself: literal by literal.
TEST(ParseParams, ReadsTheLiterals) {
  struct Case {
    const char* text;
    std::vector<Param> params;
  };
  using Kind = Param::Kind;
  // N'...' is read as UTF-8 and kept as UTF-16. A CAST with no length uses 30, and longer values
  // are cut, so 'abcdef' as varchar(3) gives "abc". A hex literal's bytes are kept as they are,
  // even a zero byte or a lone surrogate unit. A NULL cast to nchar(5) has length 10, two bytes
  // per character.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"'a'", {Param::Varchar("a")}},
      {"''", {Param::Varchar("")}},
      {"''''", {Param::Varchar("'")}},
      {"'it''s'", {Param::Varchar("it's")}},
      {"'a,b'", {Param::Varchar("a,b")}},
      {"'  x  '", {Param::Varchar("  x  ")}},
      {"'caf\xE9'", {Param::Varchar("caf\xE9")}},
      {"0", {Param::Int(0)}},
      {"-0", {Param::Int(0)}},
      {"+7", {Param::Int(7)}},
      {"-1", {Param::Int(-1)}},
      {"2147483647", {Param::Int(2147483647)}},
      {"-2147483648", {Param::Int(INT32_MIN)}},
      {"NULL", {Param::Null()}},
      {"null", {Param::Null()}},
      {"NuLl", {Param::Null()}},
      {"'a',1,NULL", {Param::Varchar("a"), Param::Int(1), Param::Null()}},
      {"  'a' ,\t-2 ,  null  ", {Param::Varchar("a"), Param::Int(-2), Param::Null()}},
      // nvarchar: the text as typed (UTF-8 here) in UTF-16.
      {"N'J\xC3\xB6rg'", {Param::NVarchar(u"J\u00F6rg")}},
      {"n''", {Param::NVarchar(u"")}},
      // CAST: the types, their lengths (30 when left out), cutting and padding.
      {"CAST('READ' AS char(10))", {Param::Char("READ", 10)}},
      {"cast ( 'READ' as CHAR )", {Param::Char("READ", 30)}},
      {"CAST('abcdef' AS varchar(3))", {Param::Varchar("abc", 3)}},
      {"CAST('abc' AS varchar(8000))", {Param::Varchar("abc", 8000)}},
      {"CAST(N'x\xC3\xA9' AS nchar(4))", {Param::NChar(u"x\u00E9", 4)}},
      {"CAST('list' AS nvarchar(2))", {Param::NVarchar(u"li", 2)}},
      {"CAST(N'READ' AS ntext)", {Param::NText(u"READ")}},
      {"CAST(0x00D8 AS nvarchar(1))", {Param::NVarchar(u"\xD800", 1)}},
      {"CAST(0x410042 AS varchar(3))", {Param::Varchar(std::string("A\0B", 3), 3)}},
      {"CAST(12 AS varchar(5))", {Param::Varchar("12", 5)}},
      {"CAST(255 AS tinyint)", {Param::Integer(255, 1)}},
      {"CAST(-32768 AS smallint)", {Param::Integer(-32768, 2)}},
      {"CAST(-9223372036854775808 AS bigint)", {Param::Integer(INT64_MIN, 8)}},
      {"CAST(7 AS int)", {Param::Int(7)}},
      {"CAST(NULL AS varchar(20))", {Param::NullOf(Kind::kVarchar, 20)}},
      {"CAST(NULL AS nchar(5))", {Param::NullOf(Kind::kNChar, 10)}},
      {"CAST(NULL AS tinyint)", {Param::NullOf(Kind::kInt, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // params starts with one element, so a parse that appended instead of replacing would fail the
    // size check; empty texts must leave it empty.
    std::vector<Param> params = {Param::Int(99)};
    std::string error;
    ASSERT_TRUE(host::ParseParams(c.text, &params, &error)) << error;
    ASSERT_EQ(params.size(), c.params.size());
    // Compared one by one, so the index of a mismatch is printed.
    for (size_t i = 0; i < params.size(); ++i) EXPECT_TRUE(params[i] == c.params[i]) << i;
  }
  // The exact encodings the host passes on.
  std::vector<Param> params;
  std::string error;
  // The bytes and lengths here are what the host passes on for each literal.
  ASSERT_TRUE(host::ParseParams("'ab', -2, NULL, CAST(N'a' AS nchar(2)), CAST(1 AS bigint)",
                                &params, &error));
  EXPECT_EQ(params[0].type, SRVBIGVARCHAR);
  EXPECT_EQ(params[0].length, 2);
  EXPECT_EQ(params[0].bytes, "ab");
  EXPECT_EQ(params[1].type, SRVINTN);
  EXPECT_EQ(params[1].length, 4);
  // -2 as four little-endian two's-complement bytes.
  EXPECT_EQ(params[1].bytes, std::string("\xFE\xFF\xFF\xFF", 4));
  EXPECT_EQ(params[2].type, SRVINTN);
  // A NULL keeps the int type but carries no data.
  EXPECT_FALSE(params[2].hasData);
  EXPECT_EQ(params[3].type, SRVNCHAR);
  EXPECT_EQ(params[3].length, 4);
  // N'a' in nchar(2) is padded with a space to two UTF-16 units, four little-endian bytes.
  EXPECT_EQ(params[3].bytes, std::string("a\0 \0", 4));
  // bigint 1 as eight little-endian bytes.
  EXPECT_EQ(params[4].bytes, std::string("\x01\0\0\0\0\0\0\0", 8));
}

TEST(ParseParams, RefusesWhatDoesNotParse) {
  // Each text must fail and leave an error message. The list covers unterminated or stray quotes,
  // bare words, empty list items, two literals without a comma, and decimals. It also covers hex
  // outside CAST and values past the int range. Among the CASTs it covers char lengths of 0 or
  // over 8000 and nchar over 4000, the text type, a string cast to int, and out-of-range tinyint,
  // smallint, int and bigint. It ends with odd hex digits, one byte cast to nvarchar, and a nested
  // CAST.
  for (const char* text :
       {"'abc", "'a''", "abc", "1,", ",1", "1 2", "'a' 'b'", "1x", "--1", "-", "+", "1.5", "0x10",
        "2147483648", "-2147483649", "NUL", "NULLX", "'a',,1", "\"a\"", "N'abc", "N 'a'",
        "CAST('a' AS char(0))", "CAST('a' AS char(8001))", "CAST(N'a' AS nchar(4001))",
        "CAST('a' AS text)", "CAST('a' char(1))", "CAST('a' AS char(1)", "CAST('a' AS int)",
        "CAST(256 AS tinyint)", "CAST(-1 AS tinyint)", "CAST(32768 AS smallint)",
        "CAST(2147483648 AS int)", "CAST(9223372036854775808 AS bigint)", "CAST(0x0 AS varchar)",
        "CAST(0x00 AS nvarchar)", "CAST(1.5 AS int)", "CAST(CAST(1 AS int) AS int)"}) {
    SCOPED_TRACE(text);
    std::vector<Param> params;
    std::string error;
    EXPECT_FALSE(host::ParseParams(text, &params, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
