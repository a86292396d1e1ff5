#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/askpass.hpp"
#include "platform/thread_census.hpp"

namespace ostrand {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::optional<std::string> ask(const AskpassServer& s, const std::string& token, const std::string& prompt) {
    auto r = ask_password_service(s.addr().to_string(), token, prompt);
    EXPECT_TRUE(r) << r.error().chain_text();
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->view());
}

// A console that answers from a script and counts the prompts it was shown.
struct FakeConsole {
    std::vector<std::string> answers;
    std::vector<std::string> shown;
    ConsolePrompt fn() {
        return [this](std::string_view prompt) -> Result<LockedSecret> {
            shown.emplace_back(prompt);
            if (answers.empty()) return fail("no console for the SSH prompt");
            std::string a = answers.front();
            answers.erase(answers.begin());
            return lock_secret(std::move(a));
        };
    }
};

TEST(Askpass, ClassifiesPrompts) {
    struct Case {
        const char* prompt;
        PromptKind kind;
    } cases[] = {
        {"alice@host's password: ", PromptKind::Password},
        {"Enter PASSPHRASE for key '/k': ", PromptKind::Passphrase},
        {"passphrase or password? ", PromptKind::Passphrase},
        {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", PromptKind::Question},
        {"Password changed? (YES/NO)", PromptKind::Question},
        {"Verification code: ", PromptKind::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_prompt(c.prompt), c.kind) << c.prompt;
}

TEST(Askpass, StoredPasswordOncePerChildThenRefusal) {
    ::setenv("OSTRAND_TEST_ASKPASS_PW", "s3cret", 1);
    FakeConsole console;
    auto s = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_ASKPASS_PW"},
                                  stderr_notices(), console.fn());
    ASSERT_TRUE(s) << s.error().chain_text();
    std::string a = s->add_token();
    std::string b = s->add_token();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string prompt = "alice@far's password: ";
    EXPECT_EQ(ask(*s, a, prompt), "s3cret");
    EXPECT_EQ(ask(*s, b, prompt), "s3cret");
    CaptureStderr();
    EXPECT_EQ(ask(*s, a, prompt), std::nullopt);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "ostrand: the SSH server refused the password in $OSTRAND_TEST_ASKPASS_PW\n");
    EXPECT_EQ(err.find("s3cret"), std::string::npos);
    // A passphrase and a host-key question go to the user, never the stored password.
    console.answers = {"phrase", "yes"};
    EXPECT_EQ(ask(*s, a, "Enter passphrase for key '/k': "), "phrase");
    EXPECT_EQ(ask(*s, a, "Continue connecting (yes/no)? "), "yes");
    EXPECT_EQ(console.shown.size(), 2u);
}

TEST(Askpass, TypedAnswerReusedOnceByTheNextChild) {
    FakeConsole console;
    console.answers = {"typed1", "typed2"};
    auto s = start_askpass_server(std::nullopt, stderr_notices(), console.fn());
    ASSERT_TRUE(s);
    std::string login = s->add_token();
    std::string boot = s->add_token();
    const std::string prompt = "bob@far's password: ";
    EXPECT_EQ(ask(*s, login, prompt), "typed1");
    EXPECT_EQ(ask(*s, boot, prompt), "typed1");
    EXPECT_EQ(console.shown.size(), 1u);
    // The same child asking again was refused: the user is asked, and the new answer is kept.
    EXPECT_EQ(ask(*s, boot, prompt), "typed2");
    std::string third = s->add_token();
    EXPECT_EQ(ask(*s, third, prompt), "typed2");
    EXPECT_EQ(console.shown.size(), 2u);
}

// Another local user who connects and trickles bytes, one every half second, gets the service to
// hold none of its requests: a real helper's request is answered while the tricklers still trickle.
TEST(Askpass, TricklingClientsDoNotHoldUpARealRequest) {
    ::setenv("OSTRAND_TEST_ASKPASS_SLOW", "pw", 1);
    auto s = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_ASKPASS_SLOW"},
                                  stderr_notices());
    ASSERT_TRUE(s);
    std::string token = s->add_token();
    std::atomic<bool> answered{false};
    std::vector<std::jthread> tricklers;
    for (int i = 0; i < 3; ++i) {
        Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(c.get(), s->addr().raw(), s->addr().raw_len()), 0);
        tricklers.emplace_back([c = std::move(c), &answered] {
            // Gives up after 20 s: long past the wait a stalled service would impose.
            for (int n = 0; n < 40 && !answered; ++n) {
                if (::send(c.get(), "x", 1, MSG_NOSIGNAL) != 1) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(*s, token, "carol@far's password: "), "pw");
    answered = true;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Another ssh child's request comes whole while the user takes longer than a request's time over
// a prompt: it is still answered.
TEST(Askpass, ARequestThatCameDuringALongPromptIsAnswered) {
    ::setenv("OSTRAND_TEST_ASKPASS_LATE", "pw", 1);
    Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto s = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_ASKPASS_LATE"},
                                  stderr_notices(),
                                  [&](std::string_view) -> Result<LockedSecret> {
                                      const std::string rest = "alice@far's password: \n";
                                      EXPECT_EQ(::send(other.get(), rest.data(), rest.size(), MSG_NOSIGNAL),
                                                static_cast<ssize_t>(rest.size()));
                                      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                                      return lock_secret("phrase");
                                  });
    ASSERT_TRUE(s);
    // Connected ahead of the prompting request, so taken in before it; its prompt line comes
    // while the prompt is open.
    ASSERT_EQ(::connect(other.get(), s->addr().raw(), s->addr().raw_len()), 0);
    const std::string head = s->add_token() + "\n";
    ASSERT_EQ(::send(other.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(ask(*s, s->add_token(), "Enter passphrase for key '/k': "), "phrase");
    std::string answer;
    char buf[64];
    for (ssize_t n; (n = ::recv(other.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(answer, "pw\n");
}

TEST(Askpass, ConsoleFailureAndUnknownTokenGiveNoAnswer) {
    FakeConsole console;
    auto s = start_askpass_server(std::nullopt, stderr_notices(), console.fn());
    ASSERT_TRUE(s);
    std::string t = s->add_token();
    CaptureStderr();
    EXPECT_EQ(ask(*s, t, "password: "), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), "ostrand: no console for the SSH prompt\n");
    console.answers = {"never"};
    EXPECT_EQ(ask(*s, std::string(32, '0'), "password: "), std::nullopt);
    EXPECT_EQ(ask(*s, t.substr(0, 31), "password: "), std::nullopt);
    EXPECT_TRUE(console.shown.size() == 1u);
}

TEST(Askpass, MissingVariableIsReportedNotSent) {
    ::unsetenv("OSTRAND_TEST_ASKPASS_GONE");
    auto s = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_ASKPASS_GONE"},
                                  stderr_notices());
    ASSERT_TRUE(s);
    std::string t = s->add_token();
    CaptureStderr();
    EXPECT_EQ(ask(*s, t, "password: "), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(),
              "ostrand: the environment variable OSTRAND_TEST_ASKPASS_GONE is not set: environment variable not found\n");
}

TEST(Askpass, DroppedServiceAnswersNoOne) {
    ::setenv("OSTRAND_TEST_ASKPASS_PW2", "pw", 1);
    auto s = start_askpass_server(PasswordSource{PasswordSource::Kind::Env, "OSTRAND_TEST_ASKPASS_PW2"},
                                  stderr_notices());
    ASSERT_TRUE(s);
    std::string t = s->add_token();
    std::string addr = s->addr().to_string();
    auto state = s->state();
    { AskpassServer gone = std::move(*s); }
    {
        std::lock_guard lk(state->mu);
        EXPECT_TRUE(state->tokens.empty());
        EXPECT_TRUE(state->answers.empty());
    }
    auto r = ask_password_service(addr, t, "password: ");
    // Either nobody listens any more or the connection closes without an answer.
    if (r) {
        EXPECT_FALSE(*r);
    }
}

// A one-shot service that records the request and answers with fixed bytes.
struct FakeService {
    int fd = -1;
    std::string addr;
    std::string request;
    std::thread t;
    explicit FakeService(std::string reply) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SockAddr local = SockAddr::loopback(AF_INET, 0);
        EXPECT_EQ(::bind(fd, local.raw(), local.raw_len()), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        addr = SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len).to_string();
        t = std::thread([this, reply] {
            int c = ::accept(fd, nullptr, nullptr);
            char buf[4096];
            int lines = 0;
            while (lines < 2) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
                lines = static_cast<int>(std::count(request.begin(), request.end(), '\n'));
            }
            std::size_t sent = 0;
            while (sent < reply.size()) {
                ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        });
    }
    ~FakeService() {
        t.join();
        ::close(fd);
    }
};

TEST(AskpassHelper, ReplyTable) {
    struct Case {
        std::string reply;
        std::optional<std::string> answer;
    } cases[] = {
        {"abc\ndef", "abc"},
        {"\n", ""},
        {"pw\r\n", "pw\r"},
        {"", std::nullopt},
        {std::string(5000, 'a'), std::nullopt},
        {std::string(4097, 'b') + "\n", std::string(4096, 'b')},
    };
    for (const auto& c : cases) {
        FakeService svc(c.reply);
        auto r = ask_password_service(svc.addr, "tok", "A\r\nB");
        ASSERT_TRUE(r) << r.error().chain_text();
        if (c.answer) {
            ASSERT_TRUE(*r);
            EXPECT_EQ((*r)->view(), *c.answer);
        } else {
            EXPECT_FALSE(*r);
        }
        EXPECT_EQ(svc.request, "tok\nA  B\n");
    }
}

TEST(AskpassHelper, AddressErrors) {
    auto bad = ask_password_service("localhost:1", "t", "p");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "bad askpass address: invalid socket address syntax");
    // A port nobody listens on: bind one, close it, connect.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    SockAddr local = SockAddr::loopback(AF_INET, 0);
    ASSERT_EQ(::bind(fd, local.raw(), local.raw_len()), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string addr = SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len).to_string();
    ::close(fd);
    auto none = ask_password_service(addr, "t", "p");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().chain_text().starts_with("could not reach ostrand for the SSH password: "))
        << none.error().chain_text();
}

// The service's thread belongs to its handle: dropping the handle joins it, with a helper still
// connected and silent, so nothing of a finished session keeps running.
TEST(Askpass, DroppedServiceLeavesNoThread) {
    const std::size_t before = testing_support::thread_count();
    auto s = start_askpass_server(std::nullopt, stderr_notices());
    ASSERT_TRUE(s);
    EXPECT_EQ(testing_support::thread_count(), before + 1);
    // A helper that connects and never sends its request holds the service in its read.
    Fd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.get(), s->addr().raw(), s->addr().raw_len()), 0);
    { AskpassServer gone = std::move(*s); }
    EXPECT_EQ(testing_support::thread_count_settled(before), before);
}

}  // namespace
}  // namespace ostrand
