// `ostrand send https://HOST/send/TOKEN PATHS` against the test server: the calls in their order
// with their exact bodies and headers, every refusal before anything moves with its text and exit
// code, a passcode typed at a terminal without echo (and the echo back when a stop signal ends the
// prompt), secrets kept out of traces and errors, and the whole send over the ticket desk's data
// port with its receipt.

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "e2e/server_fixture.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/test_bytes.hpp"

namespace {

using e2e::json;
using testserver::logged_header;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

// The three secrets are distinctive words, so a test can look for them as plain substrings in a
// whole trace, output or report. A hit means that the program printed the secret itself.
const std::string kPasscode = "pw-Secret-1";
const std::string kUpload = "up-Secret-77";
const std::string kTicket = "ticket-Secret-99";

// Fixture for the send tests. SetUp() writes the files to send, serve() describes the link "tok"
// to the test server, send() runs the real program to its end, and calls() or server_->requests()
// then tell what the server was asked. serve() has to come before the run, because the program
// asks for that link. Tests that must act while the program is still running start an e2e::Proc
// themselves instead of calling send().
class SendRun : public e2e::ServerRun {
protected:
    void SetUp() override {
        e2e::ServerRun::SetUp();
        // These sizes feed the expected texts: 3000 + 70000 + 0 = 73000 bytes in 3 files, which
        // the program prints as "3 files, 73 KB". Changing a size or adding a file here also
        // changes those messages and the file list expected in the ticket call's body.
        write(tmp_ / "in" / "report.pdf", random_bytes(3000, 1));
        write(tmp_ / "in" / "photos" / "a.jpg", random_bytes(70000, 2));
        // The empty file has to be listed with 0 bytes, counted as the third file and still
        // created at the other end.
        write(tmp_ / "in" / "photos" / "b.jpg", "");
    }

    // The link "tok", with `extra` over its defaults. Without `scripted_ticket` the server hands out
    // a ticket of its own, whose files arrive in the link's "dir".
    void serve(json extra = json::object(), bool scripted_ticket = true) {
        json link = {{"page", {{"name", "Inbox"}, {"ownerName", "Ann"}}},
                     {"uploadToken", kUpload},
                     {"dir", (tmp_ / "arrived").string()}};
        // With kTicket the run ends with exit code 1 after the ticket call, which is enough for
        // tests about calls and messages. Tests that need the files to arrive pass false.
        if (scripted_ticket) link["ticket"] = kTicket;
        // A key in `extra` replaces the default value whole; nothing is merged below the top
        // level. Passing "page" therefore drops the default name and owner, so tests that expect
        // "Ann" or "Inbox" in the output repeat them.
        for (auto& [k, v] : extra.items()) link[k] = v;
        server_->load({{"receiveLinks", {{"tok", link}}}});
    }

    // The order counts: the ticket call lists the files in the order given here. The folder is
    // sent under its own name, so its files become photos/a.jpg and photos/b.jpg, while report.pdf
    // has no folder in front.
    std::vector<std::string> paths() const {
        return {(tmp_ / "in" / "report.pdf").string(), (tmp_ / "in" / "photos").string()};
    }

    // `ostrand send LINK PATHS ARGS` with `input` on standard input.
    lab::Ran send(std::vector<std::string> args, const std::string& input = "", std::vector<std::string> env_extra = {}) {
        // The server's certificate comes from the test's own authority, so the program is told to
        // accept that one with --ca-file. The test's own options come last, after the paths.
        std::vector<std::string> argv = {OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "send",
                                         server_->base() + "/send/tok"};
        for (const auto& p : paths()) argv.push_back(p);
        argv.insert(argv.end(), args.begin(), args.end());
        // Standard input is an ordinary file here, not a terminal. Prompts take their answers from
        // it one line at a time, and with an empty `input` a prompt finds no answer at all.
        write(tmp_ / "stdin", input);
        return lab::run_argv(argv, env(std::move(env_extra)), 120s, (tmp_ / "stdin").string());
    }

    // The log without the version check, which runs beside the calls.
    json calls() const {
        json out = json::array();
        // Because the version check has no fixed place among the calls, keeping it would upset
        // both the comparison by index and the tests that expect no calls at all.
        for (const auto& r : server_->log())
            if (r["path"] != "/api/v1/version") out.push_back(r);
        return out;
    }
    // Error texts name the server as host and port without the scheme. The port is known only at
    // run time, so expected messages are put together from this.
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
};

// Follows one run through page, mailed code, code check, submission, send information and ticket,
// and pins down for each call which secret travels with it and which does not.
TEST_F(SendRun, CallsInOrderWithTheirBodiesAndHeaders) {
    // The form covers three ways a field can go: "color" is required and not given as an option,
    // so it is asked for on standard input; "b" is required but answered by --field; "note" is
    // optional and must be absent from the submitted form.
    serve({{"passcode", kPasscode},
           {"page",
            {{"name", "Inbox"},
             {"ownerName", "Ann"},
             {"verifyEmail", true},
             {"formFields",
              {{{"id", "color"}, {"label", "Favourite colour"}, {"required", true}},
               {{"id", "b"}, {"label", "B"}, {"required", true}},
               {{"id", "note"}, {"label", "Anything else?"}}}}}}});
    // The first input line answers the code prompt and the second the colour prompt. "12 34-56"
    // has to reach the server as "123456", with the space and the dash dropped. Field "a" is not
    // in the link's form but is still submitted. OSTRAND_DEBUG=1 turns on the trace lines that the
    // secret checks below search.
    auto r = send({"--passcode", kPasscode, "--email", "me@example.org", "--field", "b=2", "--field", "a=1"},
                  "12 34-56\nblue\n", {"OSTRAND_DEBUG=1"});
    // The upload itself is not this test's business: it stops the run before the finish.
    EXPECT_EQ(r.rc, 1) << r.err;

    // The bodies are compared as exact text, so key order matters too: "a", "b", "color" come out
    // sorted although --field gave b first. The two flags say whether the call carries the
    // passcode header and the upload token header.
    struct Want {
        std::string method, path, body;
        bool passcode, upload;
    } want[] = {
        {"GET", "/api/v1/send/tok", "", true, false},
        {"POST", "/api/v1/send/tok/email-code", R"({"email":"me@example.org"})", false, false},
        {"POST", "/api/v1/send/tok/email-code/confirm", R"({"code":"123456","email":"me@example.org"})", false, false},
        {"POST", "/api/v1/send/tok/submissions", R"({"email":"me@example.org","form":{"a":"1","b":"2","color":"blue"}})",
         true, false},
        {"GET", "/api/v1/receive/desktop/send", "", false, true},
        {"POST", "/api/v1/receive/desktop/ticket",
         R"({"files":[{"bytes":3000,"path":"report.pdf"},{"bytes":70000,"path":"photos/a.jpg"},)"
         R"({"bytes":0,"path":"photos/b.jpg"}]})",
         false, true},
    };
    json log = calls();
    // A wrong number of calls stops the test here, since the loop pairs log[i] with want[i] and
    // would otherwise report every later row as wrong.
    ASSERT_EQ(log.size(), std::size(want)) << log.dump(1) << r.err;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const json& q = log[i];
        EXPECT_EQ(q["method"], want[i].method) << i;
        EXPECT_EQ(q["path"], want[i].path) << i;
        EXPECT_EQ(q["body"], want[i].body) << i;
        EXPECT_EQ(q["query"], "") << i;
        // Where the flag is false the header must be missing altogether. Sending the passcode
        // along with the mailed code calls, or with the calls that go by upload token, would fail
        // here.
        EXPECT_EQ(logged_header(q, "x-ostrand-passcode"), want[i].passcode ? std::optional(kPasscode) : std::nullopt)
            << i;
        EXPECT_EQ(logged_header(q, "x-ostrand-upload"), want[i].upload ? std::optional(kUpload) : std::nullopt) << i;
        // The upload token belongs in its header; in a path it could end up wherever addresses are
        // logged.
        EXPECT_THAT(q["path"].get<std::string>(), ::testing::Not(::testing::HasSubstr(kUpload))) << i;
    }
    // Secrets stay out of every trace line and message.
    for (const auto& secret : {kPasscode, kUpload, kTicket}) {
        EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(secret)));
        EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr(secret)));
    }
    EXPECT_THAT(r.err, ::testing::HasSubstr("ostrand: sending to Ann: Inbox\n"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("ostrand: a 6-digit code is on its way to me@example.org\n"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("ostrand: 3 files, 73 KB\n"));
    // The trace shows the link's address with its token replaced by a placeholder, because whoever
    // holds that token can open the link.
    EXPECT_THAT(r.err, ::testing::HasSubstr("] https GET https://" + host() + "/api/v1/send/[token]"));
}

// Each row sets up one reason to refuse and checks the text, the exit code and that the server was
// never asked to finish. The "four limits" row shows that broken limits are reported together: two
// .jpg files of the wrong type, 3 files against 1, and 73 KB against both 1 KB and no room left.
TEST_F(SendRun, RefusalsBeforeAnythingMoves) {
    // Ends in ": " on purpose, which makes the loop compare only the start of the message. The
    // rest depends on how reading the answer failed: a key given twice, bytes after the end, or a
    // body cut after 100 bytes. That last row uses a name of 4000 characters so that there is
    // something left to cut.
    const std::string unreadable = host() + " answered in a way this version does not understand: ";
    struct Case {
        std::string name;
        // Extra keys for serve(), laid over the link's defaults.
        json link;
        // Answers the server gives in place of its own. An empty array leaves the server to answer
        // by itself.
        json faults;
        std::vector<std::string> args;
        // Lines for the prompts. The "fifth wrong code" row offers six but the program gives up
        // after the fifth, and the row whose --passcode is blank takes "nope" from here, so a
        // blank option counts as not given.
        std::string input;
        std::string err;  // all of standard error, or its start when it ends in ": "
        // The exit code is 3 when the server demands a newer program, and 1 for the other
        // refusals.
        int rc;
    } cases[] = {
        {"inactive", {{"page", {{"state", "paused"}}}}, json::array(), {}, "",
         "ostrand: error: this link is not taking files any more. Ask the person who sent it for a new one.\n", 1},
        {"wrong passcode", {{"passcode", kPasscode}}, json::array(), {"--passcode", "nope"}, "",
         "ostrand: error: the passcode is not right. Ask the link's owner for it, then add --passcode CODE.\n", 1},
        {"typed passcode wrong", {{"passcode", kPasscode}}, json::array(), {"--passcode", "   "}, "nope\n",
         "ostrand: error: the passcode is not right. Ask the link's owner for it, then add --passcode CODE.\n", 1},
        {"no passcode typed", {{"passcode", kPasscode}}, json::array(), {}, "",
         "ostrand: error: This link has a passcode. Passcode: no answer was given (run this in a terminal, or pass it "
         "as an option)\n",
         1},
        {"code not sendable", {{"page", {{"verifyEmail", true}}}, {"emailSent", false}}, json::array(),
         {"--email", "me@x.org", "--quiet"}, "",
         "ostrand: error: this server cannot send email right now, so it cannot check your address. Try again "
         "later, or use the link in a browser.\n",
         1},
        {"fifth wrong code", {{"page", {{"verifyEmail", true}}}}, json::array(), {"--email", "me@x.org", "--quiet"},
         "1\n2\n3\n4\n5\n6\n",
         "ostrand: That code is not right.\nostrand: That code is not right.\nostrand: That code is not right.\n"
         "ostrand: That code is not right.\nostrand: error: That code is not right.\n",
         1},
        {"four limits",
         {{"sendInfo",
           {{"allowedTypes", {".pdf", ".png"}}, {"maxFiles", 1}, {"maxBytesPerSubmission", 1000}, {"roomLeft", 0}}}},
         json::array(), {"--quiet"}, "",
         "ostrand: error: This link takes only .pdf and .png files. Remove \"a.jpg\" and 1 other file.\n"
         "This link takes up to 1 file at a time, and 3 are chosen.\n"
         "This link takes up to 1 KB at a time, and what is chosen comes to 73 KB.\n"
         "This link has room for 0 bytes more, and what is chosen comes to 73 KB.\n",
         1},
        {"404", json::object(), {{{"path", "/api/v1/send/tok"}, {"status", 404}, {"body", ""}}}, {"--quiet"}, "",
         "ostrand: error: This link no longer works: it may have expired, been used, or been switched off. Ask the "
         "person who sent it for a new one.\n",
         1},
        {"404 with words", json::object(),
         {{{"path", "/api/v1/send/tok"},
           {"status", 404},
           {"body", R"({"error":{"code":"closed","message":"Ann closed this link on Monday."}})"}}},
         {"--quiet"}, "", "ostrand: error: Ann closed this link on Monday.\n", 1},
        {"401", json::object(), {{{"path", "/api/v1/receive/desktop/send"}, {"status", 401}, {"body", "{}"}}},
         {"--quiet"}, "", "ostrand: error: This link needs to be opened again from the page you were sent.\n", 1},
        // Refusals for now that outlast the call's tries (asked again at once, as the server says).
        {"429", json::object(),
         {{{"path", "/api/v1/send/tok/submissions"}, {"status", 429}, {"body", ""}, {"times", 100},
           {"headers", {{"Retry-After", "0"}}}}},
         {"--quiet"}, "", "ostrand: error: Too many tries. Wait a minute, then try again.\n", 1},
        {"503", json::object(),
         {{{"path", "/api/v1/receive/desktop/send"}, {"status", 503}, {"body", ""}, {"times", 100},
           {"headers", {{"Retry-After", "0"}}}}},
         {"--quiet"}, "", "ostrand: error: " + host() + " is busy. Try again in a few minutes.\n", 1},
        {"426", json::object(),
         {{{"path", "/api/v1/send/tok"},
           {"status", 426},
           {"body", R"({"error":{"component":"cli","minimumVersion":"9.1.0"}})"}}},
         {"--quiet"}, "",
         "ostrand: error: " + host() +
             " needs the Ostrand command line 9.1.0 or later; this one is 2.16.0. Nothing was copied. Download the "
             "update: https://ostrand.io/download\n",
         3},
        {"duplicate key", json::object(),
         {{{"path", "/api/v1/receive/desktop/send"}, {"status", 200}, {"body", R"({"maxFiles":9,"maxFiles":9})"}}},
         {"--quiet"}, "", "ostrand: error: " + unreadable, 1},
        {"trailing bytes", json::object(),
         {{{"path", "/api/v1/send/tok/submissions"},
           {"status", 200},
           {"body", R"({"submissionId":"s","uploadToken":"u"}x)"}}},
         {"--quiet"}, "", "ostrand: error: " + unreadable, 1},
        {"cut body", {{"page", {{"name", std::string(4000, 'n')}}}},
         {{{"path", "/api/v1/send/tok"}, {"cut_after", 100}}}, {"--quiet"}, "", "ostrand: error: " + unreadable, 1},
        {"transport https", json::object(), json::array(), {"--quiet", "--transport", "https"}, "",
         "ostrand: error: a receive link takes files over Ostrand's data port; leave out --transport https\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests are counted per row, so what an earlier row left on the server must not be
        // added to this one's.
        server_->reset();
        serve(c.link);
        if (!c.faults.empty()) server_->fault(c.faults);
        auto r = send(c.args, c.input);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        if (c.err.ends_with(": ")) EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        else EXPECT_EQ(r.err, c.err);
        // A refusal belongs on standard error alone, so a script that reads standard output gets
        // nothing from a failed send.
        EXPECT_EQ(r.out, "");
        // Nothing moved: no ticket was asked for (the transport is checked once the ticket is in hand), no
        // submission finished.
        EXPECT_EQ(server_->requests("/api/v1/receive/desktop/ticket").size(), c.name == "transport https" ? 1u : 0u);
        EXPECT_TRUE(server_->requests("/api/v1/receive/desktop/finish").empty());
    }
}

// A call whose tries the server counts (the page or submission with a passcode, the mailed code and
// its check) ends at its first 429, with the server's words or the fixed ones: asking again would be
// one more try. A failure that is no such answer is asked again within --retry-max, naming the call.
TEST_F(SendRun, ATooManyTriesAnswerIsFinalAndOtherFailuresKeepToTheRetryOptions) {
    // In rows with this body the server's message must be printed word for word. Rows with an
    // empty body expect the program's own fixed sentence.
    const std::string wait_words = R"({"error":{"code":"too_many","message":"Too many tries; wait ten minutes."}})";
    struct Case {
        std::string name;
        json link;
        std::string path;  // the call the fault is on
        // Written without "path" and "times", which the loop fills in. That is why the loop takes
        // the rows by plain reference.
        json fault;
        std::vector<std::string> args;
        std::string input;
        std::string err;  // its end
        // Counts tries, not repeats: --retry-max 2 gives two requests with one wait between them,
        // and --no-retry gives one. The "code check" row has a second code waiting on standard
        // input, so a program that prompted again would show up here as 2.
        std::size_t asked;
    } cases[] = {
        {"page with a passcode", {{"passcode", kPasscode}}, "/api/v1/send/tok", {{"status", 429}, {"body", wait_words}},
         {"--passcode", kPasscode}, "", "ostrand: error: Too many tries; wait ten minutes.\n", 1},
        {"submission with a passcode", {{"passcode", kPasscode}}, "/api/v1/send/tok/submissions",
         {{"status", 429}, {"body", ""}}, {"--passcode", kPasscode}, "",
         "ostrand: error: Too many tries. Wait a minute, then try again.\n", 1},
        {"mailed code", {{"page", {{"verifyEmail", true}}}}, "/api/v1/send/tok/email-code",
         {{"status", 429}, {"body", wait_words}}, {"--email", "me@x.org"}, "",
         "ostrand: error: Too many tries; wait ten minutes.\n", 1},
        {"code check", {{"page", {{"verifyEmail", true}}}}, "/api/v1/send/tok/email-code/confirm",
         {{"status", 429}, {"body", ""}}, {"--email", "me@x.org"}, "123456\n123456\n",
         "ostrand: error: Too many tries. Wait a minute, then try again.\n", 1},
        {"a lasting 500", json::object(), "/api/v1/send/tok", {{"status", 500}, {"body", ""}}, {"--retry-max", "2"}, "",
         "ostrand: the receive link call failed (500 Internal Server Error), trying again in 1 s\n"
         "ostrand: error: the receive link call failed: " + host() + " answered 500 Internal Server Error\n",
         2},
        {"no retry", json::object(), "/api/v1/send/tok", {{"status", 502}, {"body", ""}}, {"--no-retry"}, "",
         "ostrand: error: the receive link call failed: " + host() + " answered 502 Bad Gateway\n", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        serve(c.link);
        c.fault["path"] = c.path;
        // The fault lasts far longer than the tries allowed. If it covered one request only, a
        // wrong second try would succeed and the run would end differently.
        c.fault["times"] = 100;
        server_->fault(c.fault);
        auto r = send(c.args, c.input);
        EXPECT_EQ(r.rc, 1) << r.err;
        // Only the end is compared because these runs go without --quiet, so lines such as the
        // link's name may come before the error.
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
        EXPECT_EQ(server_->requests(c.path).size(), c.asked);
    }
}

TEST_F(SendRun, AHeaderInjectionFailsBeforeTheServerHearsIt) {
    serve({{"passcode", kPasscode}});
    // The line break would end the passcode header and start a second one called x-evil if the
    // value were written into the request as it is.
    auto r = send({"--passcode", kPasscode + "\r\nx-evil: 1"});
    EXPECT_EQ(r.rc, 1);
    // Refused before it is sent, and not asked again: no try could send it.
    EXPECT_TRUE(r.err.starts_with("ostrand: error: request to ")) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("trying again")));
    // The message names the header so the user can tell which option was wrong, but it must not
    // repeat the header's value.
    EXPECT_THAT(r.err, ::testing::HasSubstr("x-ostrand-passcode"));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(kPasscode)));
    EXPECT_EQ(calls().size(), 0u) << calls().dump(1);
}

// Bad local paths have to end the run before the link is even opened, so a mistyped name sets
// nothing going on the server, such as a mailed code.
TEST_F(SendRun, LocalPathsAreCheckedFirst) {
    serve();
    fs::create_directories(tmp_ / "empty");
    struct Case {
        // These tests call run() with their own paths, because send() would add the fixture's good
        // files. The last row ends in "/.", which must be seen as the same empty folder.
        std::vector<std::string> paths;
        std::string err;
    } cases[] = {
        {{(tmp_ / "missing").string()}, "ostrand: error: " + (tmp_ / "missing").string() + " is not here\n"},
        {{(tmp_ / "empty").string()}, "ostrand: error: there is nothing to send: the folder is empty\n"},
        {{(tmp_ / "empty" / ".").string()}, "ostrand: error: there is nothing to send: the folder is empty\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"send", server_->base() + "/send/tok"};
        argv.insert(argv.end(), c.paths.begin(), c.paths.end());
        auto r = run(argv);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(calls().size(), 0u) << calls().dump(1);
}

// Types both answers at a real terminal device and then reads back what that terminal displayed.
// The mailed code may be seen, but the passcode may not.
TEST_F(SendRun, APasscodeTypedAtATerminalIsNotShown) {
    serve({{"passcode", kPasscode}, {"page", {{"verifyEmail", true}}}});
    auto pty = ostrand::testing::open_pseudo_terminal();
    ASSERT_TRUE(pty) << std::strerror(errno);
    // The test keeps the master end and plays the person at the keyboard: what it writes there
    // reaches the program as typing, and what the terminal echoes can be read there.
    const int master = pty->master;
    const std::string slave = pty->slave_name;
    ::close(pty->slave);  // the program opens the terminal by its name
    std::vector<std::string> argv = {OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "send",
                                     server_->base() + "/send/tok", (tmp_ / "in" / "report.pdf").string(),
                                     "--email", "me@x.org"};
    e2e::Proc p(argv, env(), slave);
    // Looks at standard error every 20 ms for up to 20 seconds. It also gives up as soon as the
    // program exits, so a run that fails early does not use up the whole wait.
    auto wait_for = [&](const std::string& text) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (p.err().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || p.wait(20ms)) return false;
        }
        return true;
    };
    // Nothing may be typed before the prompt shows. Until the program has switched echo off, the
    // terminal itself would display the passcode and the check below would fail for the wrong
    // reason.
    ASSERT_TRUE(wait_for("This link has a passcode. Passcode: ")) << p.err();
    std::string line = kPasscode + "\n";
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(wait_for("Code from the email: ")) << p.err();
    ASSERT_EQ(::write(master, "123456\n", 7), 7);
    // Only the exit matters here, and its code is not compared: the link uses the scripted ticket,
    // so the upload does not complete.
    ASSERT_TRUE(p.wait(60s)) << p.err();

    // Collects what the terminal displayed. The descriptor is made non-blocking so that the loop
    // ends once nothing is left to read, instead of waiting for more.
    std::string shown;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    // The terminal showed the code as it was typed, and never the passcode.
    EXPECT_THAT(shown, ::testing::HasSubstr("123456"));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr(kPasscode)));
    EXPECT_THAT(p.err(), ::testing::Not(::testing::HasSubstr(kPasscode)));
    auto pages = server_->requests("/api/v1/send/tok");
    // The page is fetched twice, once before the prompt and once with the typed passcode, which
    // the second request must carry exactly, without the newline that ended the line.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(logged_header(pages[1], "x-ostrand-passcode"), kPasscode);
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/ticket").size(), 1u);
}

// Echo is a setting of the terminal, not of the program, so it stays off after an exit that does
// not restore it and the user's shell would then show nothing typed. This test interrupts the
// prompt and looks at the terminal afterwards.
TEST_F(SendRun, AStopAtThePasscodePromptLeavesTheTerminalEchoing) {
    serve({{"passcode", kPasscode}});
    auto pty = ostrand::testing::open_pseudo_terminal();
    ASSERT_TRUE(pty) << std::strerror(errno);
    // Unlike the test above, this one keeps the slave end open, because the echo setting is read
    // through it before, during and after the program's run.
    const int master = pty->master, slave = pty->slave;
    const std::string name = pty->slave_name;
    // Reads the setting afresh on every call. A failed tcgetattr() also gives false.
    auto echoes = [&] {
        termios t{};
        return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    // Echo has to be on at the start, or finding it on at the end would prove nothing about the
    // program restoring it.
    ASSERT_TRUE(echoes());
    e2e::Proc p({OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "send", server_->base() + "/send/tok",
                 (tmp_ / "in" / "report.pdf").string()},
                env(), name);
    ASSERT_TRUE(p.wait_err("This link has a passcode. Passcode: ", 1, 20s)) << p.err();
    // Shows that echo really is off at this moment, so the signal arrives while there is something
    // to restore.
    EXPECT_FALSE(echoes());
    p.signal(SIGINT);
    // 128 + 2 = 130, the usual exit status for a program ended by SIGINT.
    ASSERT_EQ(p.wait(20s), 128 + SIGINT);
    EXPECT_TRUE(echoes());
    ::close(slave);
    ::close(master);
}

// The complete path: the server issues a ticket of its own, the files travel over the data port,
// and the receipt, the arrived files and the run report are all checked. "stillArriving" is 3, so
// the finish call is expected 3 + 1 = 4 times. The scan goes from "pending" to "clean", for which
// one status call is expected.
TEST_F(SendRun, WholeSendArrivesWithItsReceipt) {
    serve({{"passcode", kPasscode},
           {"page", {{"ownerName", "Ann"}, {"name", "Inbox"}, {"verifyEmail", true},
                     {"formFields", {{{"id", "color"}, {"label", "Colour"}, {"required", true}}}}}},
           {"stillArriving", 3},
           {"scan", {"pending", "clean"}},
           {"emailedTo", "me@example.org"}},
          false);
    fs::path report = tmp_ / "report.json";
    auto r = send({"--passcode", kPasscode, "--email", "me@example.org", "--field", "b=2", "--field", "a=1", "--json",
                   report.string()},
                  "12 34-56\nblue\n", {"OSTRAND_DEBUG=1"});
    ASSERT_EQ(r.rc, 0) << r.err;

    std::vector<std::pair<std::string, fs::path>> sent = {{"report.pdf", tmp_ / "in" / "report.pdf"},
                                                          {"photos/a.jpg", tmp_ / "in" / "photos" / "a.jpg"},
                                                          {"photos/b.jpg", tmp_ / "in" / "photos" / "b.jpg"}};
    // Compares each file with its original byte by byte, then checks the receipt against b3sum, a
    // separate program, so the printed digest is not judged by the code that made it. b3sum has to
    // be installed. The first 64 characters of its output are the digest in hex, without the
    // newline.
    for (const auto& [name, local] : sent) {
        fs::path arrived = tmp_ / "arrived" / name;
        ASSERT_TRUE(fs::is_regular_file(arrived)) << name;
        EXPECT_TRUE(slurp(arrived) == slurp(local)) << name << " differs";
        auto b3 = lab::run_argv({"b3sum", "--no-names", local.string()});
        ASSERT_EQ(b3.rc, 0);
        EXPECT_THAT(r.out, ::testing::HasSubstr(name + "  "));
        EXPECT_THAT(r.out, ::testing::HasSubstr("  blake3:" + b3.out.substr(0, 64) + "\n")) << name;
    }
    EXPECT_TRUE(r.out.starts_with("Sent 3 files (73 KB) to Ann. Scan: clean.\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("A receipt was emailed to me@example.org.\n")) << r.out;
    // The upload came between the ticket and the finish: one session on the ticket's data port.
    EXPECT_EQ(server_->counters("t1")["sessions"], 1u);
    auto finishes = server_->requests("/api/v1/receive/desktop/finish");
    ASSERT_EQ(finishes.size(), 4u);
    // Repeated finish calls must all look alike: an empty object, the upload token and no
    // passcode.
    for (const auto& f : finishes) {
        EXPECT_EQ(f["body"], "{}");
        EXPECT_EQ(logged_header(f, "x-ostrand-upload"), kUpload);
        EXPECT_EQ(logged_header(f, "x-ostrand-passcode"), std::nullopt);
    }
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/status").size(), 1u);
    // Neither traces nor the run report hold a secret.
    ASSERT_TRUE(fs::is_regular_file(report));
    json run = json::parse(slurp(report));
    EXPECT_EQ(run["mode"], "send");
    EXPECT_EQ(run["direction"], "upload");
    // kTicket is left out because serve() was called with false, so that value was never handed
    // out.
    for (const auto& secret : {kPasscode, kUpload}) {
        EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(secret)));
        EXPECT_THAT(slurp(report), ::testing::Not(::testing::HasSubstr(secret)));
    }
}

// The option beats the ticket's host, and the link's own host is used when the ticket names none.
// Arrived files are the proof, since a wrong choice of host would leave nothing to compare.
TEST_F(SendRun, TheDataHostComesFromTheOptionTheTicketOrTheLink) {
    struct Case {
        std::string name;
        // Changes to the ticket the server issues. Names under .invalid are reserved so that they
        // do not resolve, so the last row can succeed only if the option replaces the ticket's
        // host.
        json mint;
        std::vector<std::string> args;
    } cases[] = {
        {"the ticket's host", json::object(), {}},
        {"the link's host when the ticket names none", {{"host", ""}}, {}},
        {"--ticket-host over the ticket's", {{"host", "unreachable.invalid:9"}}, {"--ticket-host", "127.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->reset();
        // Files left by the row before would otherwise pass the comparison below even if this row
        // had delivered nothing.
        fs::remove_all(tmp_ / "arrived");
        serve({{"mint", c.mint}}, false);
        std::vector<std::string> args = c.args;
        args.push_back("--quiet");
        auto r = send(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        // With --quiet a successful send writes nothing to standard error, while the receipt still
        // goes to standard output.
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(slurp(tmp_ / "arrived" / "photos" / "a.jpg") == slurp(tmp_ / "in" / "photos" / "a.jpg"));
        EXPECT_TRUE(r.out.starts_with("Sent 3 files (73 KB) to Ann. Scan: clean.\n")) << r.out;
    }
}

TEST_F(SendRun, AnUnansweredDataPortIsTriedAgainAndFinishesNothing) {
    // The ticket was issued a moment ago, so a try that moved nothing says nothing of its age:
    // the loop goes on within the send's own limits, on the same ticket.
    serve({{"mint", {{"silent", true}, {"tcp", false}}}}, false);
    // Started as a Proc rather than through send(), which waits for the end of the run: this send
    // would go on trying, and the test stops it itself.
    std::vector<std::string> argv = {OSTRAND_BIN, "--ca-file", pki_.pem("ca").string(), "send",
                                     server_->base() + "/send/tok", "--quiet"};
    for (const auto& p : paths()) argv.push_back(p);
    write(tmp_ / "stdin", "");
    e2e::Proc sending(argv, env(), (tmp_ / "stdin").string());
    // Reaching the end of a second try shows that the first failure did not end the run.
    EXPECT_TRUE(sending.wait_err("try 2 stopped")) << sending.err();
    sending.stop();
    // The program has to be gone before the checks, so that no later message or request can appear
    // after they were made.
    sending.wait();
    EXPECT_EQ(sending.err().find("A ticket has to be used before it expires"), std::string::npos) << sending.err();
    // Both tries used the one ticket; a second request here would mean that the program had thrown
    // the first away.
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/ticket").size(), 1u);
    EXPECT_TRUE(server_->requests("/api/v1/receive/desktop/finish").empty());
}

}  // namespace
