#pragma once
// Small audio fixtures and scoped environment for the asset tests: WAV files
// written byte by byte, a temporary directory, and an environment variable
// that is restored when the test ends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine::testing {

// A temporary directory removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    std::vector<std::string> list() const;   // names of the entries, sorted
private:
    std::string dir;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
private:
    std::string name;
    std::optional<std::string> previous;
};

// sin(2 pi f n / rate) * amplitude, n = 0 .. frames-1.
std::vector<float> sine(double frequency, double rate, int frames, float amplitude);

// Writes a canonical WAV: 16-bit PCM or 32-bit IEEE float, planar input.
void writeWav(const std::string& path, double rate, const std::vector<std::vector<float>>& channels, bool float32);

// Writes a 16-bit stereo WAV whose data chunk claims claimedBytes bytes but is
// followed by heldBytes bytes only: frame n holds n on the left and -n on the
// right, and the last frame may be cut short.
void writeWavClaiming(const std::string& path, double rate, std::uint32_t claimedBytes, std::size_t heldBytes);

std::vector<unsigned char> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);

} // namespace quenlar::engine::testing
