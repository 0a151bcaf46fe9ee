// The byte pattern of every stream of the benchmark, and its check.
#ifndef UARTIX_BENCH_PATTERN_H
#define UARTIX_BENCH_PATTERN_H

#include <cstddef>
#include <cstdint>

namespace bench
{

// Byte i of every stream; a lost, doubled or reordered byte breaks it.
inline char patternByte(std::uint64_t i)
{
    return static_cast<char>((i * 131u + 7u) & 0xFFu);
}

inline void fillPattern(char* out, std::uint64_t start, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out[k] = patternByte(start + k);
}

// Follows a stream from its first byte and keeps where it first went wrong.
class SequenceCheck
{
public:
    // Out of line, so that every variant runs this one copy of the loop:
    // inlined into each receiver, its speed varied with where the copy
    // fell in the code, by several percent of a receive thread's time.
    void feed(const char* data, int n);
    bool intact() const { return m_firstBad == UINT64_MAX; }
    std::uint64_t firstBad() const { return m_firstBad; }

private:
    std::uint64_t m_position = 0;
    std::uint64_t m_firstBad = UINT64_MAX;
};

} // namespace bench

#endif // UARTIX_BENCH_PATTERN_H
