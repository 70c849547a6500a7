// fake-imap-server: the tests' scriptable IMAP server as a program of its
// own, for tests whose client runs in another process (the Windows library
// under Wine). It listens on a loopback address, runs until it is told to
// stop, has served the given number of connections, or its time is up, and
// then prints what was deleted.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/fake_imap_server.h"
#include "tests/support/fake_server_cli.h"

namespace {

// Printed as it stands by --help, which returns 0 at once, so options after --help are never read
// and nothing is served.
const char kHelp[] =
    "Usage: fake-imap-server [OPTIONS]\n"
    "\n"
    "Serves IMAP folders on loopback, one connection at a time. Prints\n"
    "\"listening on ADDRESS:PORT\" once it accepts connections, and at the\n"
    "end \"deleted: UID...\" and \"remaining: N\" for the first folder, then\n"
    "\"deleted in NAME: UID...\" for each other folder a client expunged from.\n"
    "\n"
    "Folders (INBOX, and those that --folder names; messages in the order\n"
    "given; the options before the first --folder are INBOX's):\n"
    "    --folder NAME         the options that follow are folder NAME's (as\n"
    "                          LIST sends it: modified UTF-7 for non-ASCII)\n"
    "    --message FILE        one message from a file; LF line ends become CR LF\n"
    "    --generate COUNT[xSIZE]  COUNT generated messages of about SIZE bytes\n"
    "                          (default 300)\n"
    "    --raw                 keep the folder's files' bytes as they are\n"
    "    --uid-start N         the folder's first UID (default 1); the others\n"
    "                          follow it\n"
    "    --uids N,N,...        the UIDs of the folder's messages, in order\n"
    "    --uidvalidity N       the folder's UIDVALIDITY (default 1)\n"
    "    --flag UID=FLAG       a flag of the folder's message UID (\\Seen ...);\n"
    "                          repeat for more\n"
    "    --delimiter C         the hierarchy delimiter LIST gives (default /)\n"
    "\n"
    "Behaviour:\n"
    "    --port N              port to listen on (default 143; 0 for any free one)\n"
    "    --address A           loopback address to listen on (default 127.0.0.1)\n"
    "    --user NAME, --password WORD, --token TOKEN   the only credentials\n"
    "                          accepted (default: any); TOKEN for XOAUTH2 and\n"
    "                          OAUTHBEARER\n"
    "    --refuse-login        refuse every LOGIN and AUTHENTICATE\n"
    "    --search-limit N      answer a search with its first N results at most\n"
    "                          (default: all)\n"
    "    --capability WORD     what CAPABILITY lists (repeat for more; replaces\n"
    "                          the default IMAP4rev1 LITERAL+ SASL-IR UIDPLUS\n"
    "                          ENABLE ESEARCH AUTH=PLAIN AUTH=XOAUTH2\n"
    "                          AUTH=OAUTHBEARER)\n"
    "    --without WORD        leave WORD out of the default capabilities\n"
    "    --accept-starttls     answer STARTTLS with OK, then close (no TLS here)\n"
    "    --greeting ok|preauth|bye   the greeting's kind (default ok)\n"
    "    --greeting-text TEXT  the greeting's text\n"
    "    --no-greeting-capability   no [CAPABILITY ...] in the greeting\n"
    "    --chunk N             send answers in writes of at most N bytes\n"
    "    --pause MS            pause between those writes\n"
    "\n"
    "Faults (WHERE is \"greeting\" or a command without its tag, such as\n"
    "\"UID FETCH\" or \"UID FETCH 4711\"; in BYTES, $TAG is the command's tag\n"
    "and $UID the first UID it names; \\r \\n \\t \\0 \\\\ and \\xHH are understood):\n"
    "    --close-at WHERE[@K]  at WHERE, send K bytes (default 0) and close\n"
    "    --silent-at WHERE[@K] at WHERE, send K bytes (default 0), then nothing\n"
    "    --reset-at WHERE[@K]  at WHERE, send K bytes (default 0) and reset\n"
    "    --late-at WHERE@MS    at WHERE, send the answer only after MS ms\n"
    "    --trickle-at WHERE@MS at WHERE, begin a FETCH response with a literal,\n"
    "                          then send one byte of it every MS ms\n"
    "    --canned WHERE=BYTES  at WHERE, send BYTES instead of the answer\n"
    "    --refused WHERE=BYTES at WHERE, send BYTES and do not carry the\n"
    "                          command out\n"
    "    --bye-in-literal WHERE@K   at WHERE, K bytes into the answer's first\n"
    "                          literal, send \"* BYE\" and close\n"
    "    --expunge-during WHERE=UID[@N]  another client expunges UID: \"* n\n"
    "                          EXPUNGE\" after N (default 1) FETCH responses\n"
    "    --flags-during WHERE=UID:FLAGS[@N]  another client sets UID's flags:\n"
    "                          \"* n FETCH (FLAGS (...))\" after N responses\n"
    "    --expunge-after WHERE=UID  another client expunges UID once WHERE is\n"
    "                          answered; reported at the next NOOP or EXPUNGE\n"
    "    --completion WHERE=TEXT    the tagged answer's \"NO ...\" or \"BAD ...\"\n"
    "                          after the untagged responses\n"
    "    --quoted-at WHERE     strings go as quoted strings where they may\n"
    "\n"
    "Ending:\n"
    "    --connections N       stop once N connections have ended\n"
    "    --timeout SECONDS     stop after this long (default 300)\n"
    "    --log FILE            write every command received, as received\n";

// One folder as the options describe it.
struct FolderSetting {
  // Folder 0 keeps this default, so INBOX exists even when no --folder is given; a later --folder
  // naming INBOX in any case lands here too.
  std::string name = "INBOX";
  // Options it takes are read by folder.sources.Take; its Messages(args) gives the texts only once
  // parsing is done.
  FakeMessageSources sources;
  uint32_t uidStart = 1;
  // Empty means UIDs run on from uidStart; otherwise it must give one UID per message, checked
  // once the folder's messages are known.
  std::vector<uint32_t> uids;
  uint32_t uidValidity = 1;
  // UID and flag text pairs, applied after the folder is built to every message with that UID; a
  // UID no message has adds nothing.
  std::vector<std::pair<uint32_t, std::string>> flags;
};

// WHERE=VALUE[@N], N 1 when it is not given.
struct WhereValueAt {
  std::string where;
  std::string value;
  // Stays 1 when no @N is given.
  size_t after = 1;
};

// Splits the value at its last '@', so a value of "7@3" gives "7" and an after of 3, while "7"
// alone keeps after at 1; WHERE comes from args.WhereBytes before any '@' is looked for.
WhereValueAt SplitWhereValueAt(FakeServerArgs& args) {
  const auto [where, value] = args.WhereBytes();
  WhereValueAt split{where, value, 1};
  const size_t at = value.rfind('@');
  if (at != std::string::npos) {
    split.value = value.substr(0, at);
    split.after = static_cast<size_t>(args.Number(value.substr(at + 1)));
  }
  return split;
}

// Case-insensitive, so --folder inbox or Inbox picks folder 0 instead of adding a second INBOX.
bool SameAsInbox(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper == "INBOX";
}

// Narrows args.Number's result to 32 bits, for UIDs and UIDVALIDITY.
uint32_t Uid(FakeServerArgs& args, const std::string& text) {
  return static_cast<uint32_t>(args.Number(text));
}

}  // namespace

int main(int argc, char** argv) {
  FakeImapOptions options;
  // current indexes the folder that folder options now apply to; it starts at INBOX, so the
  // options before the first --folder are INBOX's.
  std::vector<FolderSetting> folders(1);  // INBOX first, always there
  size_t current = 0;
  // Applied only after parsing, so --without removes a word whether it comes before or after a
  // --capability.
  std::vector<std::string> without;
  // The first --capability clears the default list; later ones add to it.
  bool capabilitiesGiven = false;
  FakeServerEnding ending;

  FakeServerArgs args("fake-imap-server", argc, argv);
  while (args.Next()) {
    const std::string option = args.Option();
    // Taken before --folder can change current, so it is the folder chosen by earlier options; the
    // --folder branch does not use it.
    FolderSetting& folder = folders[current];
    if (option == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // A true from any of these means the option was handled there; || stops at the first that
    // handles it.
    if (folder.sources.Take(args) || ending.Take(args) ||
        TakePlaceOrCredentials(args, options.port, options.address, options.user,
                               options.password)) {
      continue;
    }
    // Faults shared with the other fake servers are tried before the IMAP-only options below.
    if (std::optional<FakeFault> fault = TakeCommonFault(args)) {
      options.faults.push_back(*fault);
    } else if (option == "--folder") {
      const std::string name = args.Value();
      // Looks for an existing folder of that name, with INBOX in any case matching only index 0,
      // so repeating --folder NAME goes on filling the same folder; a new name is appended at the
      // end.
      current = 0;
      while (current < folders.size() && folders[current].name != name &&
             !(current == 0 && SameAsInbox(name))) {
        ++current;
      }
      if (current == folders.size()) {
        folders.emplace_back();
        folders.back().name = name;
      }
    } else if (option == "--uid-start") {
      folder.uidStart = Uid(args, args.Value());
    } else if (option == "--uids") {
      // "5,9,12" gives 5, 9 and 12 in that order, appended to any UIDs from an earlier --uids of
      // the same folder.
      std::istringstream list(args.Value());
      std::string uid;
      while (std::getline(list, uid, ',')) folder.uids.push_back(Uid(args, uid));
    } else if (option == "--uidvalidity") {
      folder.uidValidity = Uid(args, args.Value());
    } else if (option == "--flag") {
      const std::string given = args.Value();
      // The first '=' splits, so the flag text after it is kept whole, backslash included.
      const size_t equals = given.find('=');
      if (equals == std::string::npos) args.Fail("--flag takes UID=FLAG");
      folder.flags.emplace_back(Uid(args, given.substr(0, equals)), given.substr(equals + 1));
    } else if (option == "--delimiter") {
      const std::string delimiter = args.Value();
      // Exactly one character, since it is stored as a char and used both in LIST answers and for
      // '%' matching.
      if (delimiter.size() != 1) args.Fail("--delimiter takes one character");
      options.delimiter = delimiter[0];
    } else if (option == "--token") {
      options.token = args.Value();
    } else if (option == "--refuse-login") {
      options.refuseLogin = true;
    } else if (option == "--search-limit") {
      options.searchLimit = args.Number(args.Value());
    } else if (option == "--capability") {
      if (!capabilitiesGiven) options.capabilities.clear();
      capabilitiesGiven = true;
      options.capabilities.push_back(args.Value());
    } else if (option == "--without") {
      without.push_back(args.Value());
    } else if (option == "--accept-starttls") {
      options.acceptStartTls = true;
    } else if (option == "--greeting") {
      const std::string kind = args.Value();
      if (kind == "ok") {
        options.greeting = FakeImapOptions::Greeting::kOk;
      } else if (kind == "preauth") {
        options.greeting = FakeImapOptions::Greeting::kPreauth;
      } else if (kind == "bye") {
        options.greeting = FakeImapOptions::Greeting::kBye;
      } else {
        args.Fail("--greeting takes ok, preauth or bye");
      }
    } else if (option == "--greeting-text") {
      options.greetingText = Unescape(args.Value());
    } else if (option == "--no-greeting-capability") {
      options.capabilityInGreeting = false;
    } else if (option == "--chunk") {
      options.chunkSize = args.Number(args.Value());
    } else if (option == "--pause") {
      options.chunkPauseMs = static_cast<unsigned>(args.Number(args.Value()));
    } else if (option == "--trickle-at") {
      // WhereAt gives WHERE and the number after '@', here the milliseconds between bytes.
      const auto [where, ms] = args.WhereAt();
      // For as long as the server may run at all.
      options.faults.push_back(FakeImapFault::Trickle(where, static_cast<unsigned>(ms), 3600000));
    } else if (option == "--bye-in-literal") {
      // Here the number after '@' counts bytes into the answer's first literal; Serve moves the
      // cut past that literal's opening.
      const auto [where, bytes] = args.WhereAt();
      options.faults.push_back(FakeImapFault::ByeInLiteral(where, bytes));
    } else if (option == "--expunge-during") {
      // For WHERE=7@2, UID 7 is expunged after two FETCH responses; without @N, after one.
      const WhereValueAt split = SplitWhereValueAt(args);
      options.faults.push_back(
          FakeImapFault::ExpungeDuringFetch(split.where, Uid(args, split.value), split.after));
    } else if (option == "--flags-during") {
      const WhereValueAt split = SplitWhereValueAt(args);
      // The first ':' splits the value, so "7:\Seen \Flagged" gives UID 7 and the flag text "\Seen
      // \Flagged", which Fetch tokenizes when it applies them.
      const size_t colon = split.value.find(':');
      if (colon == std::string::npos) args.Fail("--flags-during takes WHERE=UID:FLAGS[@N]");
      options.faults.push_back(FakeImapFault::FlagsDuringFetch(
          split.where, Uid(args, split.value.substr(0, colon)), split.value.substr(colon + 1),
          split.after));
    } else if (option == "--expunge-after") {
      // No @N here: the removal happens once, after the answer to WHERE has been delivered.
      const auto [where, uid] = args.WhereBytes();
      options.faults.push_back(FakeImapFault::ExpungeAfter(where, Uid(args, uid)));
    } else if (option == "--completion") {
      const auto [where, text] = args.WhereBytes();
      // The text replaces what follows the tag on the tagged line, e.g. "NO busy".
      options.faults.push_back(FakeImapFault::Completion(where, text));
    } else if (option == "--quoted-at") {
      options.faults.push_back(FakeImapFault::Quoted(FakeServerArgs::Where(args.Value())));
    } else {
      args.Fail("unknown option " + option);
    }
  }

  // std::remove compares exactly, so --without must give the word in the same case as it has in
  // the list.
  for (const std::string& word : without) {
    options.capabilities.erase(
        std::remove(options.capabilities.begin(), options.capabilities.end(), word),
        options.capabilities.end());
  }
  // Rebuilt from the settings in order, so folder 0, INBOX, stays first.
  options.folders.clear();
  for (const FolderSetting& setting : folders) {
    // FakeImapFolder::Of numbers the messages uidStart, uidStart+1 and so on, in the order given.
    FakeImapFolder folder = FakeImapFolder::Of(setting.name, setting.sources.Messages(args),
                                               setting.uidStart, setting.uidValidity);
    if (!setting.uids.empty()) {
      // --generate 3 with --uids 5,9 fails with "gives 2 UIDs for 3 messages".
      if (setting.uids.size() != folder.messages.size()) {
        args.Fail("--uids of " + setting.name + " gives " + std::to_string(setting.uids.size()) +
                  " UIDs for " + std::to_string(folder.messages.size()) + " messages");
      }
      for (size_t i = 0; i < setting.uids.size(); ++i) folder.messages[i].uid = setting.uids[i];
    }
    // Applied after --uids, so the UIDs matched are the final ones; every message carrying that
    // UID gets the flag.
    for (const auto& [uid, flag] : setting.flags) {
      for (FakeImapMessage& message : folder.messages) {
        if (message.uid == uid) message.flags.push_back(flag);
      }
    }
    options.folders.push_back(folder);
  }

  BlockStopSignals();
  try {
    // Construction starts listening; any std::exception from here to the end of the report goes to
    // stderr with exit status 1.
    FakeImapServer server(options);
    // The callback gives ServeUntilDone the count of ended connections, the figure --connections
    // is about.
    ServeUntilDone("fake-imap-server", options.address, server.Port(), ending,
                   [&] { return server.EndedConnections(); });
    ending.WriteLog(server.Log());
    // One copy of the deletions, in the order they happened, serves every line printed below.
    const std::vector<FakeImapServer::Removal> deleted = server.Deleted();
    // Always "INBOX": folder 0 keeps its default name, since --folder with INBOX in any case
    // selects it rather than renaming it.
    const std::string& first = options.folders.front().name;
    std::printf("deleted:");
    for (const FakeImapServer::Removal& removal : deleted) {
      // Only removals from the first folder, e.g. "deleted: 3 5" when UIDs 3 and 5 were expunged
      // in that order.
      if (removal.folder == first) std::printf(" %u", static_cast<unsigned>(removal.uid));
    }
    // Counts what the server still holds in the first folder, not what the options gave it.
    std::printf("\nremaining: %zu\n", server.Uids(first).size());
    for (const FakeImapFolder& folder : options.folders) {
      // Other folders get a line only when at least one UID was removed there.
      if (folder.name == first) continue;
      std::string uids;
      for (const FakeImapServer::Removal& removal : deleted) {
        if (removal.folder == folder.name) uids += " " + std::to_string(removal.uid);
      }
      if (!uids.empty()) std::printf("deleted in %s:%s\n", folder.name.c_str(), uids.c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake-imap-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
