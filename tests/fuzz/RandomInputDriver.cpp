// The fuzz target's driver where the compiler brings no libFuzzer: inputs
// from a fixed seed, a bounded number of them, over the same entry point.
// It takes the libFuzzer words that the test case gives (-runs=N, -seed=S;
// others are ignored), and files named on the command line are run once
// each instead, to replay an input that broke something.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// xorshift64*: the same inputs on every machine.
class InputSource {
public:
    explicit InputSource(uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    uint8_t NextByte() { return static_cast<uint8_t>(Next() >> 56); }

    // Mostly short inputs, whose last bytes build the file from a sample;
    // now and then a longer one whose rest is the file itself.
    std::vector<uint8_t> NextInput() {
        size_t length = (Next() % 8 == 0) ? 16 + Next() % 2048 : Next() % 48;
        std::vector<uint8_t> input(length);
        for (uint8_t& byte : input) byte = NextByte();
        // Faults are the exception, not the rule: most cases get a few.
        if (input.size() > 2 && Next() % 2 == 0) input[2] &= 0xF8;
        if (input.size() > 2 && Next() % 4 == 0) input[2] &= 0xF9;
        return input;
    }

private:
    uint64_t m_state;
};

bool StartsWith(const char* word, const char* prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

int ReplayFiles(const std::vector<const char*>& files) {
    for (const char* file : files) {
        std::ifstream stream(file, std::ios::binary);
        std::vector<uint8_t> input((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        std::printf("running %s (%zu bytes)\n", file, input.size());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 20000;
    uint64_t seed = 1;
    std::vector<const char*> files;
    for (int index = 1; index < argc; ++index) {
        if (StartsWith(argv[index], "-runs="))
            runs = std::strtol(argv[index] + 6, nullptr, 10);
        else if (StartsWith(argv[index], "-seed="))
            seed = std::strtoull(argv[index] + 6, nullptr, 10);
        else if (argv[index][0] != '-')
            files.push_back(argv[index]);
    }
    if (!files.empty()) return ReplayFiles(files);
    InputSource source(seed);
    for (long run = 0; runs < 0 || run < runs; ++run) {
        std::vector<uint8_t> input = source.NextInput();
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("done: %ld inputs from seed %llu\n", runs, static_cast<unsigned long long>(seed));
    return 0;
}
