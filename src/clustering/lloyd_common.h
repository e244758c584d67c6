// Records shared by the steps of the Lloyd clustering (CPU and GPU drivers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Lloyd {

// Plain bit set over the vertices: bit i is bit (i & 7) of byte (i >> 3),
// least significant bit first. Steps take it as a pointer to const; a null
// pointer means that every vertex is active.
struct BitArray {
    int32_t size = 0;        // number of bits (the vertex count n)
    std::vector<char> bits;  // (size + 7) / 8 bytes
};

// Builds a bit set of n bits with every byte 0xFF (every vertex active; the
// padding bits of the last byte are set too).
inline BitArray make_full_bit_array(int n) {
    BitArray a;
    a.size = n;
    a.bits.assign(static_cast<size_t>((static_cast<int64_t>(n) + 7) / 8),
                  static_cast<char>(0xFF));
    return a;
}

// True when bit v is set.
inline bool bit_is_set(const BitArray& a, int v) {
    return (static_cast<unsigned char>(a.bits[static_cast<size_t>(v) >> 3]) >> (v & 7)) & 1u;
}

// Sets bit v.
inline void set_bit(BitArray& a, int v) {
    a.bits[static_cast<size_t>(v) >> 3] =
        static_cast<char>(static_cast<unsigned char>(a.bits[static_cast<size_t>(v) >> 3]) |
                          (1u << (v & 7)));
}

// Clears every bit.
inline void clear_all_bits(BitArray& a) {
    std::fill(a.bits.begin(), a.bits.end(), static_cast<char>(0));
}

// True when v takes part: the mask is null or bit v is set.
inline bool is_active(const BitArray* active, int v) {
    return active == nullptr || bit_is_set(*active, v);
}

// Atomically sets bit v of a byte-array bit set shared by several threads;
// true when this call set it (the caller claimed v).
inline bool atomic_test_and_set(std::vector<char>& bits, int v) {
    const char mask = static_cast<char>(1u << (v & 7));
    const char old = __atomic_fetch_or(&bits[static_cast<size_t>(v) >> 3], mask, __ATOMIC_ACQ_REL);
    return (old & mask) == 0;
}

// Reads bit v of a byte-array bit set that other threads may be setting.
inline bool atomic_test_bit(const std::vector<char>& bits, int v) {
    return (__atomic_load_n(&bits[static_cast<size_t>(v) >> 3], __ATOMIC_RELAXED) >> (v & 7)) & 1;
}

// A cleared bit set of n bits, as a byte array.
inline std::vector<char> empty_bits(int n) {
    return std::vector<char>(static_cast<size_t>((static_cast<int64_t>(n) + 7) / 8), 0);
}

// Contiguous chunk [begin, end) of count items for thread t of a team of T:
// q = count / T items each, the first count mod T threads one more.
inline void thread_chunk(int count, int T, int t, int& begin, int& end) {
    const int q = count / T, r = count % T;
    begin = t * q + std::min(t, r);
    end = begin + q + (t < r ? 1 : 0);
}

}  // namespace Lloyd
