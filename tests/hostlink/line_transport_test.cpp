/*
 * Checks the line transport. readSocketLine splits the bytes of socketInputStream into lines,
 * writeLine writes whole lines to socketOutputStream, and connectSocket opens a stream pair
 * through the replaceable streamPairFactory and sends a hello line first. The tests set these
 * shared variables directly, and TearDown clears the streams and restores the real factory. Each
 * framing case runs twice: over an in-memory stream and over a real loopback connection that sends
 * one byte at a time. readSocketLine returns nullopt at end or error, and also for a single line
 * that is not valid UTF-8, after which reading goes on.
 */
#include "hostlink/line_transport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "host/loopback_listener.h"
#include "support/memory_streams.h"

namespace olvek {
namespace {

using namespace std::chrono_literals;
using testing::MemoryInputStream;
using testing::MemoryOutputStream;
using Lines = std::vector<std::optional<std::string>>;

class LineTransport : public ::testing::Test {
protected:
    void TearDown() override {
        socketInputStream.reset();
        socketOutputStream.reset();
        // Restored because ConnectFailsWithNothingStoredWhenAStreamIsMissing swaps in its own
        // factories.
        streamPairFactory = &createSocketStreamPair;
    }

    // Calls readSocketLine `count` times and keeps every result, including the nullopts, so the
    // tests can check what comes after an end or a rejected line.
    static Lines readLines(std::size_t count) {
        Lines out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(readSocketLine());
        return out;
    }
};

struct FramingCase {
    const char* name;
    std::string bytes;
    long endResult; // what the stream answers after its bytes: 0 end, -1 error
    Lines expected; // successive readSocketLine results
};

// LF ends a line and CR is dropped wherever it appears. An unterminated last line is returned at a
// clean end ("abc"), but not after an error ("ab" with -1). Only CRs before the end give no line
// at all. Once the stream has ended, further calls keep returning nullopt. A line of invalid UTF-8
// gives one nullopt and then the next line ("next") is still read. A NUL byte stays in its line.
const std::vector<FramingCase> kFramingCases = {
    {"crlf", "abc\r\n", 0, {"abc", std::nullopt}},
    {"cr_inside_line", "a\rbc\n", 0, {"abc", std::nullopt}},
    {"lone_lf", "\n", 0, {"", std::nullopt}},
    {"lone_crlf", "\r\n", 0, {"", std::nullopt}},
    {"only_crs", "\r\r\r", 0, {std::nullopt}},
    {"last_line_unterminated", "abc", 0, {"abc", std::nullopt}},
    {"ends_after_lf", "abc\n", 0, {"abc", std::nullopt, std::nullopt}},
    {"empty_stream", "", 0, {std::nullopt}},
    {"several_lines", "one\n\ntwo\r\nthree", 0, {"one", "", "two", "three", std::nullopt}},
    {"error_mid_line", "ab", -1, {std::nullopt}},
    {"error_after_a_line", "ok\nab", -1, {"ok", std::nullopt}},
    {"invalid_utf8_line",
     "a\xFF"
     "b\nnext\n",
     0,
     {std::nullopt, "next"}},
    {"overlong_utf8", "\xC0\xAF\n", 0, {std::nullopt}},
    {"valid_utf8", "\xE4\xBD\xA0\xE5\xA5\xBD\n", 0, {"\xE4\xBD\xA0\xE5\xA5\xBD"}},
    {"nul_byte_kept", std::string("a\0b\n", 4), 0, {std::string("a\0b", 3)}},
};

class LineFraming : public LineTransport, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(LineFraming, OverAnInMemoryStream) {
    socketInputStream = std::make_shared<MemoryInputStream>(GetParam().bytes, GetParam().endResult);
    EXPECT_EQ(readLines(GetParam().expected.size()), GetParam().expected);
}

// The same bytes through a real connection, one send per byte so that lines
// arrive split across many segments. An error is a connection reset.
TEST_P(LineFraming, OverARealConnectionSentByteByByte) {
    // A real listener on a free loopback port. The client's input is opened before accept so the
    // connection exists for accept to take.
    auto listener = host::LoopbackListener::listen();
    auto pair = createSocketStreamPair("127.0.0.1", listener->port());
    pair.input->open();
    auto peer = listener->accept(host::Clock::now() + 5s);
    ASSERT_TRUE(peer);
    socketInputStream = pair.input;
    std::thread sender([&] {
        for (char c : GetParam().bytes) {
            // One byte per write, with a short pause, so the reader receives lines split across
            // many segments.
            peer->writeAll(std::string(1, c));
            std::this_thread::sleep_for(200us);
        }
        if (GetParam().endResult == 0) {
            // Half-closing the write side gives the reader a clean end of stream, matching
            // endResult 0.
            peer->shutdownWrite();
        } else {
            std::this_thread::sleep_for(20ms);
            // Linger on with a zero timeout makes close send a reset, so the reader sees an error
            // and not an end. The pause before it gives the bytes already sent time to be read
            // first.
            linger reset{1, 0};
            ::setsockopt(peer->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            peer->close();
        }
    });
    // The main thread reads while the sender thread writes; the sender is joined before the
    // results are compared.
    auto lines = readLines(GetParam().expected.size());
    sender.join();
    EXPECT_EQ(lines, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineFraming, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineTransport, ManyLinesInOneSendAllArriveInOrder) {
    auto listener = host::LoopbackListener::listen();
    auto pair = createSocketStreamPair("127.0.0.1", listener->port());
    pair.input->open();
    auto peer = listener->accept(host::Clock::now() + 5s);
    std::string bytes;
    // 5000 CRLF-terminated lines sent in one write, so one read can hold many lines. The CRs must
    // be stripped and the order kept.
    for (int i = 0; i < 5000; ++i) bytes += "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(peer->writeAll(bytes));
    peer->shutdownWrite();
    socketInputStream = pair.input;
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(readSocketLine(), "line " + std::to_string(i));
    EXPECT_EQ(readSocketLine(), std::nullopt);
}

TEST_F(LineTransport, AVeryLongLineIsReadWhole) {
    // 3 * 1024 * 1024 = 3,145,728 bytes in one line, followed by a short line to show that reading
    // resumes correctly after it.
    std::string line(3 * 1024 * 1024, 'A');
    socketInputStream = std::make_shared<MemoryInputStream>(line + "\nB\n");
    EXPECT_EQ(readSocketLine(), line);
    EXPECT_EQ(readSocketLine(), "B");
}

// No input stream is set, so there is nothing to read.
TEST_F(LineTransport, ReadingWithoutAConnectionGivesNoLine) { EXPECT_EQ(readSocketLine(), std::nullopt); }

// With no output stream set, writeLine prints to standard output, and each line, even an empty
// one, ends in "\n".
TEST_F(LineTransport, WriteLineWithoutAConnectionPrintsToStandardOutput) {
    ::testing::internal::CaptureStdout();
    writeLine("x");
    writeLine("");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "x\n\n");
}

struct WriteCase {
    const char* name;
    std::size_t maxPerWrite;
    std::deque<long> results;
    std::string written; // after writeLine("abc") and writeLine("de")
};

class WriteLineTest : public LineTransport, public ::testing::WithParamInterface<WriteCase> {};

// Each entry in `results` is what the next write answers. Traced for error_after_part: the first
// write stores "ab" and the second fails, so the rest of "abc\n" is abandoned and "de\n" follows,
// giving "abde\n". A write answering 0 counts as a failure and is not retried.
TEST_P(WriteLineTest, WritesWholeLinesOrDropsTheRest) {
    auto output = std::make_shared<MemoryOutputStream>();
    output->maxPerWrite = GetParam().maxPerWrite;
    output->results = GetParam().results;
    socketOutputStream = output;
    writeLine("abc");
    writeLine("de");
    EXPECT_EQ(output->written, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLineTest,
                         ::testing::Values(WriteCase{"whole", 1000, {}, "abc\nde\n"},
                                           WriteCase{"one_byte_per_write", 1, {}, "abc\nde\n"},
                                           WriteCase{"partial_then_rest", 1000, {2}, "abc\nde\n"},
                                           WriteCase{"zero_drops_the_line", 1000, {0}, "de\n"},
                                           WriteCase{"error_drops_the_line", 1000, {-1}, "de\n"},
                                           WriteCase{"error_after_part", 1000, {2, -1}, "abde\n"},
                                           WriteCase{"both_fail", 1000, {-1, -1}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineTransport, WriteLineOfTheEmptyTextWritesOneLineFeed) {
    auto output = std::make_shared<MemoryOutputStream>();
    socketOutputStream = output;
    writeLine("");
    // Even empty text produces its line terminator.
    EXPECT_EQ(output->written, "\n");
}

// These factories return a stream pair with one side missing, to drive connectSocket's failure
// path.
SocketStreamPair noInput(const std::string&, std::uint32_t) {
    return {nullptr, std::make_shared<MemoryOutputStream>()};
}
SocketStreamPair noOutput(const std::string&, std::uint32_t) {
    return {std::make_shared<MemoryInputStream>(""), nullptr};
}

TEST_F(LineTransport, ConnectFailsWithNothingStoredWhenAStreamIsMissing) {
    // For either missing stream, connectSocket fails, prints no hello to standard output, and
    // leaves both shared streams unset.
    for (auto factory : {&noInput, &noOutput}) {
        SCOPED_TRACE(factory == &noInput ? "no input stream" : "no output stream");
        streamPairFactory = factory;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(connectSocket(5000, "tok"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no hello anywhere";
        EXPECT_FALSE(socketInputStream);
        EXPECT_FALSE(socketOutputStream);
    }
}

TEST_F(LineTransport, ConnectSendsHelloAsTheFirstLine) {
    auto listener = host::LoopbackListener::listen();
    // The token contains a quote, so the hello line must carry it JSON-escaped.
    ASSERT_TRUE(connectSocket(listener->port(), "t\"ok"));
    auto peer = listener->accept(host::Clock::now() + 5s);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->readLine(host::Clock::now() + 5s), R"({"type":"hello","token":"t\"ok"})");
    EXPECT_TRUE(socketInputStream && socketOutputStream);
}

TEST_F(LineTransport, ConnectToAPortNobodyListensOnStillSucceedsAndReadsEnd) {
    auto listener = host::LoopbackListener::listen();
    std::uint32_t port = listener->port();
    listener->close();
    // connectSocket reports success even though nobody listens on the port. The failure only shows
    // as end of input on the first read.
    EXPECT_TRUE(connectSocket(port, "tok"));
    EXPECT_EQ(readSocketLine(), std::nullopt);
}

} // namespace
} // namespace olvek
