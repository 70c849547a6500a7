// fake-pop3-server: the tests' scriptable POP3 server as a program of its
// own, for tests whose client runs in another process (the Windows library
// under Wine). It listens on a loopback address, runs until it is told to stop,
// has served the given number of connections, or its time is up, and then
// prints what was deleted.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "tests/support/fake_pop3_server.h"
#include "tests/support/fake_server_cli.h"

namespace {

// The text --help prints, and nothing else reads it: the options it lists are parsed by the loop
// in main and by the shared helpers it calls, so a changed option has to be changed here by hand
// too.
const char kHelp[] =
    "Usage: fake-pop3-server [OPTIONS]\n"
    "\n"
    "Serves a POP3 mailbox on loopback, one connection at a time. Prints\n"
    "\"listening on ADDRESS:PORT\" once it accepts connections, and at the\n"
    "end \"deleted: N...\" (numbers in the first mailbox) and \"remaining: N\".\n"
    "\n"
    "Mailbox (messages in the order given; both options can be repeated):\n"
    "    --message FILE        one message from a file; LF line ends become CR LF\n"
    "    --generate COUNT[xSIZE]  COUNT generated messages of about SIZE bytes\n"
    "                          (default 300)\n"
    "    --raw                 keep the files' bytes as they are\n"
    "\n"
    "Behaviour:\n"
    "    --port N              port to listen on (default 110; 0 for any free one)\n"
    "    --address A           loopback address to listen on (default 127.0.0.1)\n"
    "    --user NAME, --password WORD   the only credentials accepted\n"
    "                          (default: any)\n"
    "    --refuse-password     refuse every password\n"
    "    --no-uidl             refuse UIDL as an unknown command\n"
    "    --uid N=ID            message N's unique id instead of uid-N (escapes\n"
    "                          as for --canned)\n"
    "    --refuse N            refuse every request for message N\n"
    "    --greeting TEXT       the greeting line (CR LF is added)\n"
    "    --chunk N             send answers in writes of at most N bytes\n"
    "    --pause MS            pause between those writes\n"
    "    --status-apart        send a status line apart from its body\n"
    "    --capability WORD     a line of the answer to CAPA (repeat for more;\n"
    "                          without any, CAPA is refused)\n"
    "    --close-at WHERE[@K]  at WHERE, send K bytes (default 0) and close\n"
    "    --silent-at WHERE[@K] at WHERE, send K bytes (default 0), then nothing\n"
    "    --reset-at WHERE[@K]  at WHERE, send K bytes (default 0) and reset\n"
    "    --late-at WHERE@MS    at WHERE, send the answer only after MS ms\n"
    "    --trickle-at WHERE@MS at WHERE, send a positive status line, then one\n"
    "                          byte every MS ms, without an end\n"
    "    --refused WHERE=BYTES at WHERE, send BYTES and do not carry the\n"
    "                          command out (a QUIT deletes nothing)\n"
    "    --canned WHERE=BYTES  at WHERE, send BYTES instead of the answer\n"
    "                          (\\r \\n \\t \\0 \\\\ and \\xHH are understood)\n"
    "                          WHERE is \"greeting\" or a command line such as\n"
    "                          \"RETR 2\" (\"RETR\" alone matches every RETR)\n"
    "\n"
    "Ending:\n"
    "    --connections N       stop once N connections have ended\n"
    "    --timeout SECONDS     stop after this long (default 300)\n"
    "    --log FILE            write every command line received, as received\n";

}  // namespace

// Reads every option before anything is served, builds the mailbox, then runs the server until an
// ending condition holds; it returns 0 after --help or a normal end, and 1 when the server throws.
int main(int argc, char** argv) {
  FakePop3Options options;
  FakeMessageSources sources;
  FakeServerEnding ending;

  FakeServerArgs args("fake-pop3-server", argc, argv);
  while (args.Next()) {
    const std::string option = args.Option();
    if (option == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // The shared takers are tried first and in this order, so the first that recognises an option
    // consumes it, and an option of theirs never reaches the POP3 branches below.
    if (sources.Take(args) || ending.Take(args) ||
        TakePlaceOrCredentials(args, options.port, options.address, options.user,
                               options.password)) {
      continue;
    }
    if (std::optional<FakeFault> fault = TakeCommonFault(args)) {
      options.faults.push_back(*fault);
    } else if (option == "--refuse-password") {
      options.refusePassword = true;
    } else if (option == "--no-uidl") {
      options.uidl = false;
    } else if (option == "--uid") {
      const std::string given = args.Value();
      // Only the first '=' splits, so an ID may contain '=' itself: "--uid 2=a=b" gives message 2
      // the ID "a=b".
      const size_t equals = given.find('=');
      if (equals == std::string::npos) args.Fail("--uid takes N=ID");
      options.uids[static_cast<int>(args.Number(given.substr(0, equals)))] =
          Unescape(given.substr(equals + 1));
    } else if (option == "--refuse") {
      // The numbers go into a set, so naming one twice is harmless.
      options.refusedMessages.insert(static_cast<int>(args.Number(args.Value())));
    } else if (option == "--greeting") {
      // CR LF is added after unescaping, so a TEXT that already ends in \r\n yields a greeting
      // with two line ends.
      options.greeting = Unescape(args.Value()) + "\r\n";
    } else if (option == "--chunk") {
      options.chunkSize = args.Number(args.Value());
    } else if (option == "--pause") {
      options.chunkPauseMs = static_cast<unsigned>(args.Number(args.Value()));
    } else if (option == "--status-apart") {
      options.statusApart = true;
    } else if (option == "--capability") {
      options.capabilities.push_back(args.Value());
    } else if (option == "--trickle-at") {
      // The MS after @ is the pause between bytes, not how long the trickle lasts.
      const auto [where, ms] = args.WhereAt();
      // For as long as the server may run at all.
      options.faults.push_back(FakePop3Fault::Trickle(where, static_cast<unsigned>(ms), 3600000));
    } else {
      args.Fail("unknown option " + option);
    }
  }
  // Built after the loop, so every --message, --generate and --raw option is known before the
  // messages are made, whatever their order on the command line.
  options.messages = sources.Messages(args);

  // Runs before the server is constructed, so it comes before the listener thread that the
  // constructor starts.
  BlockStopSignals();
  try {
    FakePop3Server server(options);
    // Returns once an ending condition holds; the callback gives the count of ended connections
    // that --connections is checked against.
    ServeUntilDone("fake-pop3-server", options.address, server.Port(), ending,
                   [&] { return server.EndedConnections(); });
    // The log is written once, after serving has stopped, so it holds every command of every
    // connection.
    ending.WriteLog(server.Log());
    std::printf("deleted:");
    // These are the messages' positions as first given, not as renumbered after an earlier QUIT:
    // if one connection deletes message 2 and the next deletes the message then at position 2,
    // both 2 and 3 are printed.
    for (const int number : server.Deleted()) std::printf(" %d", number);
    std::printf("\nremaining: %zu\n", server.Mailbox().size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake-pop3-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
