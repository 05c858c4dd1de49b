// Launch and start-up of the helper, as a host sees them.
#include <gtest/gtest.h>

#include "support/scripted_run.h"

namespace olvek::testing {
namespace {

struct BadLaunch {
    const char* name;
    std::vector<std::string> arguments; // "PORT" stands for the listening port
};

class RefusedLaunch : public ::testing::TestWithParam<BadLaunch> {};

// Every "PORT" becomes the fake host's real port, so the named flaw is the only thing wrong with
// the case. Expected results: exit status 4, the launch error line alone on standard output,
// nothing on standard error, no connection within 200 ms, and an empty engine log, meaning no
// recognizer was ever asked for.
TEST_P(RefusedLaunch, PrintsTheErrorLineExitsWith4AndNeverConnects) {
    FakeHost host;
    EngineLog log;
    std::vector<std::string> arguments;
    for (const auto& a : GetParam().arguments) arguments.push_back(a == "PORT" ? std::to_string(host.port()) : a);
    ASSERT_TRUE(host.start(kScriptedHelper, arguments, {platformConfig("", log)}));
    auto status = host.waitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 4);
    EXPECT_EQ(host.standardOutput(), kLaunchErrorLine);
    EXPECT_EQ(host.standardError(), "");
    EXPECT_FALSE(host.acceptHelper(200ms)) << "no connection attempt";
    EXPECT_TRUE(log.lines().empty()) << "no recognizer asked for";
}

// The last two port cases are 2^32 and 2^63. Each is one past what a 32-bit or signed 64-bit
// parser holds, so an overflow must be refused, not wrapped into some other port. "0x10" checks
// that hexadecimal is refused. The lambda turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLaunch,
    ::testing::Values(
        BadLaunch{"no_arguments", {}}, BadLaunch{"language_only", {"en"}},
        BadLaunch{"no_token", {"en", "--olvek-socket-port", "PORT"}},
        BadLaunch{"no_port", {"en", "--olvek-socket-token", "t"}},
        BadLaunch{"port_not_a_number", {"en", "--olvek-socket-port", "0x10", "--olvek-socket-token", "t"}},
        BadLaunch{"port_negative", {"en", "--olvek-socket-port", "-1", "--olvek-socket-token", "t"}},
        BadLaunch{"port_beyond_32_bits", {"en", "--olvek-socket-port", "4294967296", "--olvek-socket-token", "t"}},
        BadLaunch{"port_beyond_64_bits",
                  {"en", "--olvek-socket-port", "9223372036854775808", "--olvek-socket-token", "t"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The hello line must echo the token exactly, compared as parsed JSON. The tokens tried are empty,
// full of quotes, backslashes and non-ASCII text, and shaped like an option. This shows escaping
// round-trips and that the token is never read as a flag. After "ready", end of audio must bring
// exit status 0 with standard output left untouched.
TEST(Launch, HelloWithTheExactTokenIsTheFirstLine) {
    for (const std::string token : {"tok-123", "", "with \"quotes\" and \\ and 你好", "--looks-like-an-option"}) {
        SCOPED_TRACE("token \"" + token + "\"");
        FakeHost host;
        EngineLog log;
        ASSERT_TRUE(host.start(kScriptedHelper, host.launchArguments("en", token), {platformConfig("", log)}));
        ASSERT_TRUE(host.acceptHelper());
        ASSERT_TRUE(host.waitForType("ready"));
        auto lines = host.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].json(), (nlohmann::json{{"type", "hello"}, {"token", token}}));
        EXPECT_EQ(lines[1].json(), (nlohmann::json{{"type", "ready"}, {"locale", "en-US"}}));
        host.send(protocol::kEndOfAudio);
        auto status = host.waitExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
        EXPECT_EQ(host.standardOutput(), "") << "nothing on standard output once connected";
    }
}

struct LocaleRun {
    const char* name;
    std::vector<std::string> arguments; // before the socket options; may be empty
    std::string environment;            // LC_ALL for "auto"
    std::string locale;
};

class LocaleChoice : public ::testing::TestWithParam<LocaleRun> {};

// The case's own arguments go before the socket options from `launchArguments("")`. The fake
// platform offers en-US, zh-CN and de_AT, and LC_ALL is set to the case's value. The first engine
// log line names the locale the recognizer was asked for, which must match the one in "ready".
TEST_P(LocaleChoice, ReadyCarriesTheChosenLocale) {
    FakeHost host;
    EngineLog log;
    auto arguments = GetParam().arguments;
    auto options = host.launchArguments("");
    arguments.insert(arguments.end(), options.begin(), options.end());
    ASSERT_TRUE(host.start(kScriptedHelper, arguments,
                           {platformConfig("locales=en-US,zh-CN,de_AT", log), "LC_ALL=" + GetParam().environment}));
    ASSERT_TRUE(host.acceptHelper());
    auto ready = host.waitForType("ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->json()["locale"], GetParam().locale);
    host.send(protocol::kEndOfAudio);
    ASSERT_TRUE(host.waitExit());
    EXPECT_EQ(log.lines().front(), "recognizer " + GetParam().locale);
}

// "auto" is expected to follow LC_ALL, so "de_AT.UTF-8" gives de_AT. A capitalised "EN" and a
// missing language are both expected to land on zh-CN, not en-US.
INSTANTIATE_TEST_SUITE_P(Cases, LocaleChoice,
                         ::testing::Values(LocaleRun{"en", {"en"}, "", "en-US"},
                                           LocaleRun{"auto", {"auto"}, "de_AT.UTF-8", "de_AT"},
                                           LocaleRun{"zh", {"zh"}, "", "zh-CN"},
                                           LocaleRun{"capitalised", {"EN"}, "", "zh-CN"},
                                           LocaleRun{"none", {}, "", "zh-CN"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only en-US is offered, so a zh request fails after hello: an error line, then exit status 2. The
// log holds the recognizer request alone, with no authorization asked.
TEST(Launch, NoRecognizerForTheLocaleGivesHelloThenTheErrorAndStatus2WithoutAskingAuthorization) {
    FakeHost host;
    EngineLog log;
    ASSERT_TRUE(host.start(kScriptedHelper, host.launchArguments("zh"), {platformConfig("locales=en-US", log)}));
    ASSERT_TRUE(host.acceptHelper());
    auto status = host.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(host.types(), (std::vector<std::string>{"hello", "error"}));
    EXPECT_EQ(host.lines()[1].text, R"({"type":"error","message":"SFSpeechRecognizer unavailable for locale zh-CN"})");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"recognizer zh-CN"});
}

// `answer` is the status the fake platform reports for authorization; `exitCode` is the status the
// helper must end with.
struct AuthorizationCase {
    const char* name;
    std::string answer;
    int exitCode;
};

class Authorization : public ::testing::TestWithParam<AuthorizationCase> {};

// The answer comes 50 ms late. Only the authorized case reaches "ready" and waits for end of
// audio. A refusal must give hello, then the error, then exit 3, well under the 10 s bound and not
// after a 15-second wait.
TEST_P(Authorization, OnlyAuthorizedGoesOnAndARefusalEndsAtOnce) {
    FakeHost host;
    EngineLog log;
    ASSERT_TRUE(host.start(kScriptedHelper, host.launchArguments("en"),
                           {platformConfig("auth=" + GetParam().answer + ";authDelayMs=50", log)}));
    ASSERT_TRUE(host.acceptHelper());
    if (GetParam().exitCode == 0) {
        ASSERT_TRUE(host.waitForType("ready"));
        host.send(protocol::kEndOfAudio);
    }
    auto status = host.waitExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, GetParam().exitCode);
    auto took = Clock::now() - host.startedAt();
    EXPECT_LT(took, 10s) << "a refusal does not wait out the 15 seconds";
    if (GetParam().exitCode == 3) {
        EXPECT_EQ(host.types(), (std::vector<std::string>{"hello", "error"}));
        EXPECT_EQ(host.lines()[1].json()["message"], "macOS Speech Recognition permission is not authorized");
    } else {
        EXPECT_EQ(host.types(), (std::vector<std::string>{"hello", "ready", "stopped"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Authorization,
                         ::testing::Values(AuthorizationCase{"authorized", "3", 0}, AuthorizationCase{"denied", "1", 3},
                                           AuthorizationCase{"restricted", "2", 3},
                                           AuthorizationCase{"not_determined", "0", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no answer at all, the error must come at least 15 s but under 30 s after start. `waitExit`
// is given 40 s so the timeout is seen, not the test's own limit.
TEST(Launch, AuthorizationThatNeverComesEndsWithStatus3AfterFifteenSeconds) {
    FakeHost host;
    EngineLog log;
    ASSERT_TRUE(host.start(kScriptedHelper, host.launchArguments("en"), {platformConfig("auth=never", log)}));
    ASSERT_TRUE(host.acceptHelper());
    auto status = host.waitExit(40s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    auto error = host.waitForType("error");
    ASSERT_TRUE(error);
    EXPECT_GE(error->at - host.startedAt(), 15s);
    EXPECT_LT(error->at - host.startedAt(), 30s);
    EXPECT_EQ(host.types(), (std::vector<std::string>{"hello", "error"}));
}

// Closing the connection right after accepting must still let the helper exit normally with status
// 0. When it did not exit, `code` holds the signal that ended it.
TEST(Launch, AHostThatClosesAtOnceDoesNotKillTheHelper) {
    FakeHost host;
    EngineLog log;
    ASSERT_TRUE(host.start(kScriptedHelper, host.launchArguments("en"), {platformConfig("", log)}));
    ASSERT_TRUE(host.acceptHelper());
    host.closeConnection();
    auto status = host.waitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited) << "killed by signal " << status->code;
    EXPECT_EQ(status->code, 0);
}

// The listener is opened only to get a free port, then closed, so nothing listens there. The
// helper must still finish with status 0 within 20 s, print nothing, and have asked for the
// recognizer and then authorization.
TEST(Launch, NobodyListeningStillRunsToANormalEnd) {
    std::uint16_t port;
    {
        auto listener = host::LoopbackListener::listen();
        port = listener->port();
    }
    EngineLog log;
    auto child = host::ChildProcess::spawn(
        {kScriptedHelper, "en", "--olvek-socket-port", std::to_string(port), "--olvek-socket-token", "t"},
        std::vector<std::string>{platformConfig("", log)});
    ASSERT_TRUE(child);
    auto status = child->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(child->standardOutput(), "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"recognizer en-US", "authorization"}));
}

} // namespace
} // namespace olvek::testing
