/*
 * Runs a program as a child process and captures what it prints, and provides file helpers for
 * tests that drive it. runTranscribe builds the child's argument list and environment, feeds it a
 * file (or /dev/null) on standard input, waits for it and returns its status and both output
 * streams. TempDir owns a fresh directory and removes it when it is destroyed. writeSoundFile and
 * readSamples go through libsndfile, writeRawPcm writes headerless 16-bit little-endian samples,
 * and wordsOf reduces text to lowercase words so transcripts can be compared without regard to
 * punctuation.
 */
#include "transcribe_run.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include <sndfile.h>

#include "host/child_process.h"

extern char** environ;

namespace olvek::testing {

// std::getline splits on '\n', so a last line without a newline is still kept, and a trailing
// newline adds no empty element.
std::vector<std::string> TranscribeRun::lines() const {
    std::vector<std::string> out;
    std::stringstream stream(this->out);
    std::string line;
    while (std::getline(stream, line)) out.push_back(line);
    return out;
}

TranscribeRun runTranscribe(const TranscribeCall& call) {
    std::vector<std::string> argv{call.program};
    argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
    host::SpawnOptions options;
    std::vector<std::string> env;
    // A variable the call sets replaces this process's own: with two, the
    // child would see the first.
    auto setByCall = [&call](const std::string& entry) {
        // The '=' stays in the prefix, so a given "PATHX=1" does not hide this process's
        // "PATH=...".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        for (const auto& given : call.environment) {
            if (given.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e) {
        if (!setByCall(*e)) env.emplace_back(*e);
    }
    // Entries set by the call go after the inherited ones. Because matching inherited names were
    // left out above, each name appears once.
    env.insert(env.end(), call.environment.begin(), call.environment.end());
    options.environment = env;
    // Without a file, the child gets an empty standard input instead of the test's own.
    options.inputFile = call.stdinFile.value_or("/dev/null");
    auto child = host::ChildProcess::spawn(argv, options);
    if (!child) throw std::runtime_error("cannot start " + call.program);
    TranscribeRun run;
    auto status = child->wait(std::chrono::seconds(120)); // hang guard only
    // On a timeout, wait yields no status, so the child is killed and the status that kill reports
    // is the one recorded.
    if (!status) status = child->kill();
    run.exited = status->exited;
    run.code = status->code;
    run.out = child->standardOutput();
    run.err = child->standardError();
    return run;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "olvek-host-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's buffer and path_ is
    // copied only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // This uses the error_code overload so that a failed removal cannot throw out of a destructor.
    std::filesystem::remove_all(path_, ignored);
}

void writeSoundFile(const std::string& path, const std::vector<std::int16_t>& samples, int rate, int channels,
                    int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // Callers pass only the container (WAV, FLAC); the sample encoding is always 16-bit PCM.
    info.format = format | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
    // Samples are interleaved, so frames = samples / channels. With 2 channels, 9 samples give 4
    // frames and the odd last sample is not written.
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels)));
    sf_close(file);
}

void writeRawPcm(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::string bytes;
    for (std::int16_t s : samples) {
        // Low byte first, e.g. -2 becomes 0xFFFE and is written as FE then FF.
        auto u = static_cast<std::uint16_t>(s);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    writeFile(path, bytes);
}

std::vector<std::int16_t> readSamples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw std::runtime_error("cannot read " + path);
    // Holds every frame of every channel, interleaved.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The appended space closes the last word. Apostrophes stay inside words, and any other
    // non-alphanumeric character splits, e.g. "Don't-stop" gives "don't", "stop".
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

void writeFile(const std::string& path, const std::string& content, bool executable) {
    std::ofstream(path, std::ios::binary) << content;
    // The file is made executable so tests can use it as a script or helper.
    if (executable) ::chmod(path.c_str(), 0755);
}

} // namespace olvek::testing
