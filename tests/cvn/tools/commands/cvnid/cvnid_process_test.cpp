// The built identity tool as a process on real files: signing and checking, the editor, and the
// exit statuses of a scripted session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/known_destinations.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

namespace cvn::tools::cvnid::cvnid_process_test {
namespace {

namespace fs = std::filesystem;
using platform::Runtime;

// Runs the built cvnid binary as a child process on files in a temporary directory and compares
// its exit status, standard output and standard error. A test opens a Session, puts files into it
// and calls run(), which wraps the tool in a shell and env and passes the command line to
// run_cvnid_async; the result comes back as an Outcome. Standard output arrives through a pipe,
// standard error through a file in the session directory. Each run overwrites that file, so the
// runs of one session must follow one another, and later runs can build on files that earlier ones
// made.
struct Outcome {
  int status = -1;  // the exit code; -1 when a signal ended the tool
  std::string out;
  std::string err;
};

using test::read_all;

// The tool with its standard error in a file, no input, the given environment settings.
asio::awaitable<Outcome> run_cvnid_async(std::vector<std::string> argv, fs::path err_file) {
  auto child = co_await platform::ChildProcess::spawn(argv, platform::SpawnOptions{.in = platform::Stdio::Discard});
  // ASSERT macros use a plain return, which a coroutine does not allow, so the check is an EXPECT
  // followed by co_return.
  EXPECT_TRUE(child.has_value());
  if (!child) co_return Outcome{};
  // Output is read to its end before the wait: a tool blocked on a full pipe would never exit.
  auto text = co_await read_all(*child->take_stdout());
  auto status = co_await child->wait();
  EXPECT_TRUE(status.has_value());
  // Read only after the tool has ended, when its messages are complete. The redirection into this
  // file is made by the command line, so `err_file` must be the path used there.
  auto err = test::get_file(err_file);
  Outcome o{-1, std::move(text), std::string(err.begin(), err.end())};
  if (status && status->code) o.status = *status->code;
  co_return o;
}

// One temporary directory per test: the configuration directory, the system temporary directory
// of the tool and the files it works on.
class Session {
 public:
  // Both directories must exist before the first run, which passes them to the tool as --config
  // and TMPDIR.
  Session() {
    fs::create_directories(config());
    fs::create_directories(tmp());
  }
  fs::path path(std::string_view name) const { return dir_.path() / name; }
  std::string p(std::string_view name) const { return path(name).string(); }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path tmp() const { return dir_.path() / "tmp"; }

  // An empty `editor` leaves EDITOR unset; `search_path` replaces PATH when given.
  Outcome run(std::vector<std::string> args, const std::string& editor = "/bin/false", const std::string& search_path = "") {
    // The word "sh" fills $0 and the stderr path is $1; it is saved and shifted away so that "$@"
    // is just the command. exec replaces the shell, and env replaces itself in turn, so the status
    // or signal seen by the test is the tool's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", p("stderr"), "/usr/bin/env"};
    if (editor.empty()) {
      argv.insert(argv.end(), {"-u", "EDITOR"});
    } else {
      argv.push_back("EDITOR=" + editor);
    }
    // The shell and env are started by absolute path, so replacing PATH does not stop them from
    // being found.
    if (!search_path.empty()) argv.push_back("PATH=" + search_path);
    argv.push_back("TMPDIR=" + tmp().string());
    // The tool must follow the settings, because env takes the first word without an equals sign
    // as the command to run.
    argv.insert(argv.end(), {CVNID_BINARY, "--config", config().string()});
    argv.insert(argv.end(), args.begin(), args.end());
    // The runtime lives for one call, and block_on returns only when the tool has ended, so tests
    // can inspect its files straight away.
    Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
    return rt.block_on(run_cvnid_async(std::move(argv), path("stderr")));
  }

  // The stack settings the tool starts with when it needs the network.
  void configure(std::string_view text) const { put("config/config", text); }

  void put(std::string_view name, std::string_view text) const {
    test::put_file(path(name), ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  std::string text(std::string_view name) const {
    auto b = test::get_file(path(name));
    return std::string(b.begin(), b.end());
  }
  // A new identity file; its hash in brackets.
  std::string identity(std::string_view name) {
    // The hash is cut out of the tool's own message: "New identity " is 13 characters long and 32
    // hex digits follow. The brackets match the form in which the tool prints a hash elsewhere.
    auto r = run({"-g", p(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    // "New identity <hex> written to <path>"
    return "<" + r.out.substr(13, 32) + ">";
  }

 private:
  test::TempDir dir_;
};

bool has(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

TEST(CvnidProcess, DetachedSignatureIsWrittenCheckedAndRefusedWhenChanged) {
  Session s;
  const std::string a = s.identity("a.id");
  const std::string b = s.identity("b.id");
  s.put("f", "the signed content\n");

  auto signed_file = s.run({"-i", s.p("a.id"), "-s", s.p("f")});
  ASSERT_EQ(signed_file.status, 0) << signed_file.err;
  EXPECT_EQ(signed_file.out, "Signed file " + s.p("f") + " with " + a + " to " + s.p("f.csg") + "\n");
  EXPECT_EQ(fs::file_size(s.path("f.csg")), 224u);

  // No identity is given, so the signer is taken from the signature, which is found by adding .csg
  // to the file's name.
  auto valid = s.run({"-V", s.p("f")});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "Signature is valid, the file " + s.p("f") + " was signed by " + a + "\n");

  // File and signature still match here; the status is 10 only because -i demands a different
  // signer.
  auto other = s.run({"-i", s.p("b.id"), "-V", s.p("f")});
  EXPECT_EQ(other.status, 10);
  EXPECT_TRUE(has(other.err, "This file was NOT signed by " + b)) << other.err;

  // One added byte breaks the signature. The status is 10 again, so only the message separates
  // changed content from a wrong signer.
  s.put("f", "the signed content\n!");
  auto changed = s.run({"-V", s.p("f")});
  EXPECT_EQ(changed.status, 10);
  EXPECT_TRUE(has(changed.err, "Invalid signature " + s.p("f.csg") + " for file " + s.p("f") + ": ")) << changed.err;
  EXPECT_FALSE(has(changed.err, "NOT signed by")) << "no signer was required";
}

TEST(CvnidProcess, FailedEditorExits252AndLeavesNoTemporaryFile) {
  Session s;
  s.identity("a.id");
  // /bin/false ignores its arguments and exits with 1, the code quoted in the expected message.
  auto r = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg")}, "/bin/false");
  EXPECT_EQ(r.status, 252);
  EXPECT_EQ(r.err, "Could not get content from editor: Editor exited with error code 1\n");
  EXPECT_TRUE(fs::is_empty(s.tmp()));
  // A failed editor must stop the command before it creates the output file.
  EXPECT_FALSE(fs::exists(s.path("msg.cqm")));

  // An editor ended by a signal reports -1.
  s.put("killed.sh", "#!/bin/sh\nkill -TERM $$\n");
  // $$ is the shell's own process id, so the script dies of SIGTERM and has no exit code to
  // report.
  fs::permissions(s.path("killed.sh"), fs::perms::owner_all);
  auto killed = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg")}, s.p("killed.sh"));
  EXPECT_EQ(killed.status, 252);
  EXPECT_EQ(killed.err, "Could not get content from editor: Editor exited with error code -1\n");
  EXPECT_TRUE(fs::is_empty(s.tmp()));

  // No usable temporary directory: reported, not a crash.
  fs::remove(s.tmp());
  // The plain remove works because the directory was just shown to be empty. TMPDIR still names
  // it, so the tool is given a path that no longer exists.
  auto no_tmp = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg")}, s.p("editor-never-run"));
  EXPECT_EQ(no_tmp.status, 252);
  EXPECT_TRUE(has(no_tmp.err, "Could not get content from editor: ")) << no_tmp.err;
  fs::create_directories(s.tmp());

  // The temporary directory is back, so the missing editor is now the cause, and the emptiness
  // check below has a directory to look at.
  auto missing = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg")}, s.p("no-such-editor"));
  EXPECT_EQ(missing.status, 252);
  EXPECT_TRUE(has(missing.err, "Could not get content from editor: ")) << missing.err;
  EXPECT_TRUE(fs::is_empty(s.tmp()));
}

TEST(CvnidProcess, EditorWritesAPrivateFileAndTheMessageIsSigned) {
  Session s;
  const std::string a = s.identity("a.id");
  // The editor notes the file's name and mode beside the message it writes.
  s.put("editor.sh", "#!/bin/sh\nbasename \"$1\" > \"$0.name\"\nstat -c %a \"$1\" > \"$0.mode\"\n"
                     "printf 'written in the editor' > \"$1\"\n");
  fs::permissions(s.path("editor.sh"), fs::perms::owner_all);
  // The script writes its notes next to itself, as editor.sh.name and editor.sh.mode, because the
  // file it edits is gone once the tool ends.
  auto r = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg")}, s.p("editor.sh"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Message signed with " + a + " saved to " + s.p("msg.cqm") + "\n");
  // stat ran before the script wrote its text, so the file was already private when the editor
  // opened it.
  EXPECT_EQ(s.text("editor.sh.mode"), "600\n");
  EXPECT_TRUE(s.text("editor.sh.name").starts_with("cvnid-message-")) << s.text("editor.sh.name");
  EXPECT_TRUE(fs::is_empty(s.tmp()));

  // The message is stored inside the .cqm file, so checking needs no second file. The script wrote
  // no final newline; the one at the end comes from the tool.
  auto valid = s.run({"-V", s.p("msg.cqm")});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(valid.out, "\nSignature is valid, the following message was signed by " + a + ":\n\nwritten in the editor\n");

  // An editor that leaves the file empty gives no message.
  s.put("empty.sh", "#!/bin/sh\ntrue\n");
  fs::permissions(s.path("empty.sh"), fs::perms::owner_all);
  // This editor exits with 0, so the empty file counts as a missing message, status 250, and not
  // as an editor failure, status 252.
  auto empty = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg2")}, s.p("empty.sh"));
  EXPECT_EQ(empty.status, 250);
  EXPECT_EQ(empty.err, "No message specified\n");
  EXPECT_TRUE(fs::is_empty(s.tmp()));
}

// Without EDITOR the first of nano, vim and vi that `which` finds is run, from PATH; with none
// found the tool says so.
TEST(CvnidProcess, WithoutEditorVariableTheFirstEditorOnPathIsUsed) {
  Session s;
  const std::string a = s.identity("a.id");
  fs::create_directories(s.path("bin"));
  s.put("bin/which", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/asked\"\n[ \"$1\" = vim ] || [ \"$1\" = vi ]\n");
  s.put("bin/vim", "#!/bin/sh\nprintf 'from vim' > \"$1\"\n");
  s.put("bin/vi", "#!/bin/sh\nexit 1\n");
  for (const char* name : {"bin/which", "bin/vim", "bin/vi"}) fs::permissions(s.path(name), fs::perms::owner_all);
  // The stub directory comes first in PATH, so its programs win over installed ones; the system
  // directories stay because the `which` stub calls dirname.
  auto r = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg")}, "", s.p("bin") + ":/usr/bin:/bin");
  ASSERT_EQ(r.status, 0) << r.err;
  // The search stops at the first hit: vi would also be found but is never asked for.
  EXPECT_EQ(s.text("bin/asked"), "nano\nvim\n");
  EXPECT_EQ(s.run({"-V", s.p("msg.cqm")}).out,
            "\nSignature is valid, the following message was signed by " + a + ":\n\nfrom vim\n");

  fs::create_directories(s.path("empty"));
  // The vi stub only exits with 1, so under the name `which` it reports every editor as not found.
  fs::copy_file(s.path("bin/vi"), s.path("empty/which"));
  // PATH holds nothing but this directory, so no installed editor or real `which` can be picked
  // up.
  auto none = s.run({"-i", s.p("a.id"), "-S", "-w", s.p("msg2")}, "", s.p("empty"));
  EXPECT_EQ(none.status, 252);
  EXPECT_EQ(none.err, "Could not launch editor\n");
  EXPECT_TRUE(fs::is_empty(s.tmp()));
}

// One session through the tool's exit statuses, each step on the files the steps before made.
TEST(CvnidProcess, ScriptedSessionGivesTheStatusOfEveryOutcome) {
  Session s;
  const std::string a = s.identity("a.id");
  s.identity("b.id");
  // The tool adds .pub to the given path. Steps below use a.pub where an operation must fail for
  // want of the private key.
  ASSERT_EQ(s.run({"-i", s.p("a.id"), "-x", "-w", s.p("a")}).status, 0);  // public-only a.pub
  // Drops the angle brackets, leaving the 32 digits that -i accepts.
  const std::string a_hex = a.substr(1, 32);
  s.put("f", "content");
  s.put("g", "raw content");
  s.put("empty", "");
  s.put("body", "message from a file");
  // Without a spec, values stay text, so this count is later printed with the mark s.
  s.put("meta.ini", "title = A note\ncount = 7\n[place]\nname = 'here, there'\n");
  // 12 exceeds the maximum of 10 in the spec below. No step names that spec: it is found because
  // its name is the metadata file's plus .spec. Pointing --meta-spec at an absent file turns the
  // validation off, and the same metadata is then accepted.
  s.put("bad.ini", "count = 12\n");
  s.put("bad.ini.spec", "count = integer(max=10)\n");
  // Used with a spec whose name does not follow that pattern, so it has to be given with
  // --meta-spec. The spec makes count an integer, printed with the mark i, and supplies flag,
  // which this file lacks, from its default.
  s.put("typed.ini", "count = 7\n");
  s.put("typed.spec", "count = integer(max=10)\nflag = boolean(default=yes)\n");
  // 64 bytes that form no valid envelope, so checking fails on decoding, before any question of
  // who signed.
  s.put("short.cqm", std::string(64, 'x'));
  s.put("broken.ini", "[a]]\n");

  // Names the stream that a step's text is looked for in; the other stream is shown only when the
  // status is wrong.
  enum Stream { Out, Err };
  struct Step {
    std::vector<std::string> args;
    int status;
    Stream stream;
    std::string text;  // must appear on that stream
  };
  // The order matters. The first signing of f creates f.csg, which the next step needs for its
  // refusal with 11, and -f then overrides that refusal. With -b the data is printed, so an
  // existing f.csg is no obstacle. In the same way g.csg, m.cqm, m2.cqm and m3.cqm must be made
  // before the steps that check them. An empty expected text matches any output, so such a step
  // tests the status alone.
  const std::vector<Step> steps = {
      // entry and dispatch
      {{"--version", "-e", s.p("f"), "-d", s.p("f"), "-i", "x", "-g", "y"}, 0, Out, "cvnid 1.4.0\n"},
      {{"-e", s.p("f"), "-d", s.p("f")}, 1, Err, "only supports one of the encrypt, decrypt, sign or verify"},
      {{"-i", s.p("absent"), "-g", s.p("new.id")}, 1, Err, "The -i, -g, -m and -M args are mutually exclusive"},
      {{"-b", "-F"}, 1, Err, "The -b, -B, --hex and --base256 args are mutually exclusive"},
      {{"-p"}, 2, Err, "Could not get working identity"},
      {{"-S", ""}, 0, Out, "--sign-message"},
      {{"-H", "app.x"}, 8, Err, "Invalid identity\n"},
      {{"-H", "   ", "-i", s.p("a.id")}, 9, Err, "Invalid destination aspects specified"},
      {{"-H", "app.x", "-i", s.p("a.id")}, 0, Out, "The full destination specifier is app.x." + a_hex},
      {{"-i", s.p("a.id"), "-a", "app"}, 9, Err, "Invalid destination aspects specified"},
      {{"-i", s.p("a.pub"), "-a", "app.x"}, 4, Out,
       "The full destination specifier is app.x." + a_hex +
           "\nCannot announce this destination, since the private key is not held\n"},
      {{"-i", a_hex, "-p"}, 2, Err,
       "Could not recall Identity for " + a + ".\nYou can query the network for unknown Identities with the -R option."},
      {{"-i", a_hex, "-H", "app.x"}, 0, Out, "The app.x destination for this Identity is <"},
      {{"-i", a_hex, "-N", "-p"}, 2, Err, "Could not resolve identity"},
      // detached signatures
      {{"-i", s.p("a.pub"), "-s", s.p("f")}, 4, Err, "Specified Identity does not hold a private key. Cannot sign."},
      {{"-i", s.p("a.id"), "-s", s.p("absent")}, 6, Err, "The file \"" + s.p("absent") + "\" does not exist: "},
      {{"-i", s.p("a.id"), "-s", s.p("f")}, 0, Out, "Signed file " + s.p("f")},
      {{"-i", s.p("a.id"), "-s", s.p("f")}, 11, Err, "Output file " + s.p("f.csg") + " already exists. Not overwriting."},
      {{"-i", s.p("a.id"), "-s", s.p("f"), "-f", "-O"}, 0, Out, ""},
      {{"-i", s.p("a.id"), "-s", s.p("f"), "-b"}, 0, Out, "#### Start of csg data ###"},
      {{"-i", s.p("a.id"), "-s", s.p("f"), "-U"}, 0, Out, "Signed file " + s.p("f") + " with " + a + "\n"},
      {{"-i", a_hex, "-N", "-V", s.p("f")}, 0, Out, "was signed by " + a},
      {{"-i", "zz" + a_hex.substr(2), "-N", "-V", s.p("f")}, 8, Err, "Invalid identity hash length"},
      {{"-i", "zz" + a_hex.substr(2), "-V", s.p("f")}, 8, Err, "Invalid hexadecimal hash provided"},
      {{"-i", a_hex.substr(1), "-V", s.p("f")}, 2, Err, "Could not get working identity"},
      {{"-V", s.p("f.CSG")}, 6, Err, "An error occurred while opening " + s.p("f.CSG")},
      {{"-V", s.p("f.csg")}, 0, Out, "Signature is valid, the file " + s.p("f") + " was signed"},
      {{"-V", s.p("absent")}, 6, Err, "An error occurred while opening " + s.p("absent.csg")},
      // raw signatures
      {{"-i", s.p("a.id"), "--raw", "-s", s.p("g"), "-b"}, 0, Out, "Signed file " + s.p("g") + " with " + a + " to "},
      {{"-V", s.p("g")}, 2, Err, "Cannot validate legacy csg signatures without an explicit required identity"},
      {{"-i", s.p("a.id"), "-V", s.p("g")}, 0, Out, "Signature is valid, the file " + s.p("g") + " was signed by " + a},
      {{"-i", s.p("b.id"), "-V", s.p("g")}, 10, Err, "This file was NOT signed by"},
      // signed messages
      {{"-i", s.p("a.id"), "-S", "hi"}, 250, Err, "No write path specified"},
      {{"-i", s.p("a.pub"), "-S", "hi", "-w", s.p("m")}, 4, Err, "Cannot sign, the identity does not hold a private key"},
      {{"-i", s.p("a.id"), "-S", "hi", "-r", s.p("body"), "-w", s.p("m")}, 250, Err, "Both an input file and"},
      {{"-i", s.p("a.id"), "-S", "-r", s.p("absent"), "-w", s.p("m")}, 6, Err, "The file " + s.p("absent") + " does not exist"},
      {{"-i", s.p("a.id"), "-S", "-r", s.p("empty"), "-w", s.p("m")}, 250, Err, "No message specified"},
      {{"-i", s.p("a.id"), "-S", "-r", s.p("body"), "-w", s.p("m")}, 0, Out, "saved to " + s.p("m.cqm")},
      {{"-i", s.p("a.id"), "-S", "again", "-w", s.p("m.cqm")}, 11, Err, "The signature file \"" + s.p("m.cqm") + "\" already exists"},
      {{"-i", s.p("a.id"), "-S", "again", "-w", s.p("m.CQM")}, 0, Out, "saved to " + s.p("m.CQM.cqm")},
      {{"-V", s.p("m.cqm")}, 0, Out, "signed by " + a + ":\n\nmessage from a file\n"},
      {{"-i", s.p("b.id"), "-V", s.p("m.cqm")}, 10, Err, "The message was NOT signed by"},
      {{"-V", s.p("short.cqm")}, 254, Err, "could not decode cqm envelope"},
      {{"-V", s.p("absent.cqm")}, 6, Err, "The signature file \"" + s.p("absent.cqm") + "\" does not exist"},
      {{"-i", s.p("a.id"), "-S", "hi", "-b"}, 0, Out, "Message signed with " + a + "\n"},
      // metadata
      {{"-i", s.p("a.id"), "-S", "hi", "-w", s.p("m1"), "-E", s.p("absent.ini")}, 6, Err, "Metadata file"},
      {{"-i", s.p("a.id"), "-S", "hi", "-w", s.p("m1"), "-E", s.p("bad.ini")}, 254, Err,
       "Could not load metadata from " + s.p("bad.ini") + ": Metadata did not pass spec validation"},
      {{"-i", s.p("a.id"), "-S", "hi", "-w", s.p("m1"), "-E", s.p("broken.ini")}, 254, Err,
       "line 1: malformed section header"},
      {{"-i", s.p("a.id"), "-S", "hi", "-w", s.p("m4"), "-E", s.p("bad.ini"), "--meta-spec", s.p("absent")}, 0, Out,
       "Embedding metadata from " + s.p("bad.ini") + "\n"},
      {{"-i", s.p("a.id"), "-S", "typed", "-w", s.p("m2"), "-E", s.p("typed.ini"), "--meta-spec", s.p("typed.spec")},
       0, Out, "Embedding metadata from " + s.p("typed.ini") + " using spec from " + s.p("typed.spec") + "\n"},
      {{"-V", s.p("m2.cqm"), "--meta"}, 0, Out, "i  count=7\nu  flag=True\n"},
      {{"-i", s.p("a.id"), "-S", "m", "-w", s.p("m3"), "-E", s.p("meta.ini")}, 0, Out, "saved to"},
      {{"-V", s.p("m3.cqm"), "--meta"}, 0, Out, "s  title=A note\ns  count=7\nd  place:\ns    name=here, there\n"},
  };
  // Failures are recorded without stopping the loop, so one broken step can make later ones fail
  // for lack of its files. Look at the first failure first.
  for (const auto& step : steps) {
    std::string line;
    for (const auto& a : step.args) line += a + " ";
    auto r = s.run(step.args);
    EXPECT_EQ(r.status, step.status) << line << "\nout: " << r.out << "\nerr: " << r.err;
    const std::string& got = step.stream == Out ? r.out : r.err;
    EXPECT_TRUE(has(got, step.text)) << line << "\nwanted: " << step.text << "\ngot: " << got;
  }
  // The step that made it passed both --raw and -b, yet a file was written. It holds 64 bytes,
  // against 224 for the default form in the first test.
  EXPECT_EQ(fs::file_size(s.path("g.csg")), 64u) << "a raw signature ignores the encoding flag";
  // Three failing metadata steps named m1 as their output, so writing before validating in any of
  // them would leave this file behind.
  EXPECT_FALSE(fs::exists(s.path("m1.cqm"))) << "nothing is written before the checks passed";
}

// A signed message and its metadata are the signer's text: checking one prints it with every
// control sequence escaped, so the file cannot clear the screen, retitle the window or colour the
// terminal. Lines and tabs of the message stay as they are.
TEST(CvnidProcess, SignedTextAndMetadataPrintEscaped) {
  Session s;
  const std::string a = s.identity("a.id");
  // The literal is split before "1m" because a \x escape takes every hex digit that follows, and
  // \x9b1 would be read as one character. The bytes c2 9b are UTF-8 for U+009B, a one-character
  // form of ESC [ that some terminals obey, so escaping ESC alone would not be enough.
  s.put("body", "top\x1b[2Jsecond\nthird\r\x1b]0;title\x07\tend\xc2\x9b" "1m");
  s.put("meta.ini", "title = a\x1b[31mred\n");
  auto signed_message = s.run({"-i", s.p("a.id"), "-S", "-r", s.p("body"), "-w", s.p("m"), "-E", s.p("meta.ini")});
  ASSERT_EQ(signed_message.status, 0) << signed_message.err;

  auto shown = s.run({"-V", s.p("m.cqm"), "--meta"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(has(shown.out, "s  title=a\\x1b[31mred\n")) << shown.out;
  // Newline and tab pass through, while the carriage return shows as \x0d and the two-byte control
  // character is escaped byte by byte.
  EXPECT_TRUE(has(shown.out, "Message\n=======\n\ntop\\x1b[2Jsecond\nthird\\x0d\\x1b]0;title\\x07\tend\\xc2\\x9b1m\n"))
      << shown.out;
  // Looks for the raw escape byte; the escaped form consists of a backslash, x, 1 and b and does
  // not match.
  EXPECT_FALSE(has(shown.out, "\x1b")) << "no escape character reaches the terminal";

  // Without --meta the message is printed under a different heading, so the escaping is checked on
  // that path as well.
  auto plain = s.run({"-V", s.p("m.cqm")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(has(plain.out, "signed by " + a + ":\n\ntop\\x1b[2Jsecond\nthird")) << plain.out;
  EXPECT_FALSE(has(plain.out, "\x1b"));
}

// The operations that start the stack in the tool's own process, on a standalone stack with no
// interfaces: announces, a request nobody answers, and a recall from the known-destinations file.
TEST(CvnidProcess, NetworkOperationsOnAStandaloneStack) {
  Session s;
  // Keeps the tool from sharing a stack with another process on the machine, so the results depend
  // on this session alone.
  s.configure("[corvane]\nshare_instance = No\n");
  const std::string a = s.identity("a.id");
  const std::string a_hex = a.substr(1, 32);
  const auto a_hash = *wire::IdentityHash::from_hex(a_hex);
  // Computes the expected hash with the library from the full name and the identity hash, in the
  // bracketed form the tool prints.
  const auto dest_text = [&](std::string_view aspects) {
    return "<" + identity::Destination::hash_from_name_and_identity(aspects, a_hash).to_hex() + ">";
  };

  // -a without a value falls back to cvn.id. The -e that follows asks for encryption too, which
  // must not happen once the announce is done.
  auto announced = s.run({"-i", s.p("a.id"), "-a", "-e", s.p("a.id")});
  EXPECT_EQ(announced.status, 0) << announced.err;
  EXPECT_EQ(announced.out, "Created destination cvn.id\nAnnouncing destination " + dest_text("cvn.id") + "\n");
  EXPECT_FALSE(fs::exists(s.path("a.id.cxe"))) << "nothing runs after the announce";
  // A lone dot is accepted as a name, whereas "app", without any dot, is refused with status 9 in
  // the scripted session.
  auto one_dot = s.run({"-i", s.p("a.id"), "-a", "."});
  EXPECT_EQ(one_dot.status, 0) << one_dot.err;
  EXPECT_EQ(one_dot.out, "Created destination .\nAnnouncing destination " + dest_text(".") + "\n");

  // Nobody answers: the deadline passes at once for 0 and for a negative timeout.
  const std::string unknown(32, 'c');
  // The hash is 32 valid hex digits, so it passes the format checks and the request fails only
  // because no answer comes.
  for (const char* timeout : {"0", "-4"}) {
    auto r = s.run({"-i", unknown, "-R", "-t", timeout, "-p"});
    EXPECT_EQ(r.status, 2) << timeout;
    EXPECT_TRUE(has(r.err, "Identity request timed out\n")) << r.err;
    // -p asked for the identity to be printed, but without an answer nothing may reach standard
    // output.
    EXPECT_EQ(r.out, "");
  }

  // The store names a's destination: recalled, printed, and the entry marked as retained.
  identity::KnownDestinations table;
  // Only the public key is filled in, which is all the recall below needs; the other fields keep
  // their defaults.
  identity::KnownDestination known;
  auto loaded = identity::Identity::from_file(s.p("a.id"));
  ASSERT_TRUE(loaded);
  known.public_key = loaded->get_public_key();
  // Entries are keyed by destination hash, not identity hash, and the recall leads from the one to
  // the other.
  const auto dest = identity::Destination::hash_from_name_and_identity("app.x", a_hash);
  table.entries()[dest] = known;
  // The session creates only the config directory itself, so storage has to be added before
  // saving.
  fs::create_directories(s.config() / "storage");
  const std::string store = (s.config() / "storage" / "known_destinations").string();
  ASSERT_TRUE(table.save(store));
  // -i is given the destination's hash and there is no -R, so the identity can come only from the
  // stored table.
  auto recalled = s.run({"-i", dest.to_hex(), "-p"});
  EXPECT_EQ(recalled.status, 0) << recalled.err;
  EXPECT_TRUE(recalled.out.starts_with("Recalled Identity " + a + " for destination <" + dest.to_hex() + ">\n"
                                       "Identity Hash : " + a + "\n"))
      << recalled.out;
  // The tool changed the file in its own process and `table` still holds the old state, so the
  // store is loaded again.
  auto after = identity::KnownDestinations::load(store);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->entries().at(dest).retained);

  // A stack that cannot start is status 1 for both kinds of network use.
  s.configure("[corvane\n");
  // The vector type is spelled out because a loop over nested bare braces has no type to deduce.
  // The unclosed section header written above is what keeps the stack from starting.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-i", s.p("a.id"), "-a"},
                                                std::vector<std::string>{"-i", unknown, "-R", "-p"}}) {
    auto r = s.run(args);
    // Index 2 holds the operation in both lists, -a or -R, so a failure names the case.
    EXPECT_EQ(r.status, 1) << args[2];
    EXPECT_TRUE(has(r.err, "Failed to initialize Corvane runtime: ")) << r.err;
  }
}

}  // namespace
}  // namespace cvn::tools::cvnid::cvnid_process_test
