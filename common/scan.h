#pragma once
// Byte scans for the long texts that frames, stream events and JSON strings carry, sixteen bytes
// at a time where the processor has SSE2 (every x86-64 does), eight at a time elsewhere. Each
// answers the offset of the first byte that matters at or after `i`, or the text's size.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kyv::scan {

namespace detail {

// Bytes below 0x20 (control characters), the quotation mark, the reverse solidus and bytes of 0x80
// and above: what a JSON string cannot carry as it is, or what needs a UTF-8 check.
inline bool IsJsonSpecial(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

#if defined(__SSE2__)
inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned Mask(__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
// As signed bytes, 0x80 and above are negative, so one comparison finds them and the controls.
inline unsigned JsonSpecial(__m128i v) {
    return Mask(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
}
inline unsigned QuoteOrEscape(__m128i v) {
    return Mask(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}
inline unsigned NonAscii(__m128i v) { return Mask(v); }
inline constexpr std::size_t kStep = 16;
#else
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t Load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// High bit set in each zero byte; bits above the lowest may be false (borrows run towards later
// bytes on little-endian machines), so only the lowest set bit is used.
static_assert(std::endian::native == std::endian::little);
inline uint64_t Zero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t Equal(uint64_t w, char c) { return Zero(w ^ (kOnes * static_cast<unsigned char>(c))); }
inline uint64_t JsonSpecial(uint64_t w) {
    return ((w - kOnes * 0x20) & ~w & kHighs) | Equal(w, '"') | Equal(w, '\\') | (w & kHighs);
}
inline uint64_t QuoteOrEscape(uint64_t w) { return Equal(w, '"') | Equal(w, '\\'); }
inline uint64_t NonAscii(uint64_t w) { return w & kHighs; }
inline constexpr std::size_t kStep = 8;
#endif

// The offset of the lowest byte a mask marks.
template <class M>
inline std::size_t Lowest(M mask) {
#if defined(__SSE2__)
    return static_cast<std::size_t>(std::countr_zero(mask));
#else
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
#endif
}

template <class Wide, class Narrow>
inline std::size_t Find(std::string_view s, std::size_t i, Wide wide, Narrow narrow) {
    const char* p = s.data();
    std::size_t n = s.size();
    for (; i + kStep <= n; i += kStep) {
        if (auto m = wide(Load(p + i))) return i + Lowest(m);
    }
    for (; i < n; ++i)
        if (narrow(static_cast<unsigned char>(p[i]))) return i;
    return n;
}

}  // namespace detail

// The first byte that a JSON string cannot hold as it is, or that begins a multi-byte character.
inline std::size_t JsonSpecial(std::string_view s, std::size_t i) {
    return detail::Find(s, i, [](auto w) { return detail::JsonSpecial(w); }, detail::IsJsonSpecial);
}

// The first quotation mark or reverse solidus.
inline std::size_t QuoteOrEscape(std::string_view s, std::size_t i) {
    return detail::Find(s, i, [](auto w) { return detail::QuoteOrEscape(w); },
                        [](unsigned char c) { return c == '"' || c == '\\'; });
}

// The first byte of 0x80 or above.
inline std::size_t NonAscii(std::string_view s, std::size_t i) {
    return detail::Find(s, i, [](auto w) { return detail::NonAscii(w); }, [](unsigned char c) { return c >= 0x80; });
}

}  // namespace kyv::scan
