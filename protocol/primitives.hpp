// Byte order, the reading cursor and the primitive encodings every codec of
// the protocol library is built from.
//
// `ByteReader` keeps the first error it meets: after a failed read every
// further read returns a default value and consumes nothing, so a decoder can
// read a whole layout straight through and test `ok()` once, and the error it
// reports is still the first failure in wire order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t max_string_bytes = 256;
inline constexpr std::size_t max_list_elements = 65535;

class ByteReader {
public:
    explicit ByteReader(ByteSpan input, std::size_t position = 0, bool legacy = false)
        : input_(input), pos_(std::min(position, input.size())), legacy_(legacy) {}

    bool ok() const { return !failed_; }
    const ProtocolDecodeError& error() const { return error_; }
    bool legacy() const { return legacy_; }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return failed_ ? 0 : input_.size() - pos_; }

    // Records the failure unless an earlier one is already recorded.
    void fail(ProtocolDecodeError e) {
        if (!failed_) {
            failed_ = true;
            error_ = e;
        }
    }
    void fail(DecodeErrorKind k, std::uint64_t v = 0) { fail(ProtocolDecodeError::make(k, v)); }

    std::uint8_t read_u8() {
        std::uint8_t v = 0;
        take(&v, 1);
        return v;
    }
    bool read_bool_lenient() { return read_u8() != 0; }
    bool read_bool_strict() {
        const std::uint8_t b = read_u8();
        if (b > 1) fail(DecodeErrorKind::UnsupportedOptionTag, b);
        return b == 1;
    }
    std::int16_t read_i16() { return static_cast<std::int16_t>(read_u16()); }
    std::uint16_t read_u16() { return read_le<std::uint16_t>(); }
    std::uint32_t read_u32() { return read_le<std::uint32_t>(); }
    std::uint64_t read_u64() { return read_le<std::uint64_t>(); }
    std::int32_t read_i32() { return static_cast<std::int32_t>(read_u32()); }
    std::int64_t read_i64() { return static_cast<std::int64_t>(read_u64()); }
    float read_f32() { return std::bit_cast<float>(read_u32()); }
    double read_f64() { return std::bit_cast<double>(read_u64()); }

    template <std::size_t N>
    std::array<std::uint8_t, N> read_array() {
        std::array<std::uint8_t, N> a{};
        take(a.data(), N);
        return a;
    }
    std::array<std::uint8_t, 32> read_array32() { return read_array<32>(); }
    std::array<std::uint8_t, 64> read_array64() { return read_array<64>(); }

    Bytes read_byte_vec();
    std::string read_string();
    Vec3 read_vec3() {
        const float x = read_f32(), y = read_f32(), z = read_f32();
        return {x, y, z};
    }
    EulerAngles read_euler_angles() {
        const float p = read_f32(), y = read_f32(), r = read_f32();
        return {p, y, r};
    }

    // An option tag: false for 0, true for 1, UnsupportedOptionTag otherwise.
    bool read_option_tag() { return read_bool_strict(); }

    // An enumeration byte that must lie in [lo, hi]; otherwise `err` carrying it.
    std::uint8_t read_enum_byte(DecodeErrorKind err, std::uint8_t lo, std::uint8_t hi) {
        if (!ok()) return lo;
        const std::size_t before = pos_;
        const std::uint8_t b = read_u8();
        if (pos_ != before && (b < lo || b > hi)) {
            fail(err, b);
            return lo;
        }
        return b;
    }

    FormId read_form_id() { return FormId{read_u32()}; }
    ServerRefId read_server_ref_id() {
        const std::uint64_t v = read_u64();
        if (ok() && v == 0) fail(DecodeErrorKind::InvalidServerRefId, 0);
        return ServerRefId{v};
    }
    CellId read_cell_id();
    SyncFormId read_sync_form_id();
    SyncCellId read_sync_cell_id();
    ReferenceIdentity read_reference_identity();

    template <class F>
    auto read_optional(F&& read_value) -> std::optional<decltype(read_value(*this))> {
        if (!read_option_tag() || !ok()) return std::nullopt;
        return read_value(*this);
    }
    std::optional<SyncFormId> read_optional_sync_form_id() {
        return read_optional([](ByteReader& r) { return r.read_sync_form_id(); });
    }
    std::optional<SyncCellId> read_optional_sync_cell_id() {
        return read_optional([](ByteReader& r) { return r.read_sync_cell_id(); });
    }
    std::optional<ReferenceIdentity> read_optional_reference_identity() {
        return read_optional([](ByteReader& r) { return r.read_reference_identity(); });
    }

    // A u16 count, then the elements. Reserves no more than the remaining
    // bytes could hold at `min_element_bytes` each, so a forged count cannot
    // make the reader allocate beyond the input's size.
    template <class F>
    auto read_list(std::size_t min_element_bytes, F&& read_element) -> std::vector<decltype(read_element(*this))> {
        const std::size_t count = read_u16();
        return read_elements(count, min_element_bytes, read_element);
    }
    template <class F>
    auto read_elements(std::size_t count, std::size_t min_element_bytes, F&& read_element)
        -> std::vector<decltype(read_element(*this))> {
        std::vector<decltype(read_element(*this))> out;
        if (!ok()) return out;
        out.reserve(std::min(count, remaining() / std::max<std::size_t>(min_element_bytes, 1)));
        for (std::size_t i = 0; i < count && ok(); ++i) out.push_back(read_element(*this));
        return out;
    }

    // Ends a decode: the value when every read succeeded and the input is used
    // up, else the first error or TrailingBytes.
    template <class T>
    DecodeResult<T> finish(T&& value) {
        if (failed_) return vyr::unexpected(error_);
        if (pos_ != input_.size()) {
            return vyr::unexpected(ProtocolDecodeError::make(DecodeErrorKind::TrailingBytes, input_.size() - pos_));
        }
        return std::forward<T>(value);
    }
    // The first error, if any, without the trailing-bytes test (for readers
    // that decode a prefix).
    template <class T>
    DecodeResult<T> result(T&& value) {
        if (failed_) return vyr::unexpected(error_);
        return std::forward<T>(value);
    }

private:
    bool take(void* out, std::size_t n) {
        if (failed_) return false;
        if (input_.size() - pos_ < n) {
            fail(DecodeErrorKind::MessageTooShort);
            return false;
        }
        if (n) std::memcpy(out, input_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    template <class T>
    T read_le() {
        std::array<std::uint8_t, sizeof(T)> b{};
        if (!take(b.data(), sizeof(T))) return T{};
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
        return v;
    }

    ByteSpan input_;
    std::size_t pos_ = 0;
    bool legacy_ = false;
    bool failed_ = false;
    ProtocolDecodeError error_{};
};

PlayerId read_player_id(ByteReader& r);

// ---- writers: append to the encoder's buffer and never fail ----

inline void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void write_bool(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }
template <class T>
inline void write_le(Bytes& out, T v) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}
inline void write_i16(Bytes& out, std::int16_t v) { write_le(out, v); }
inline void write_u16(Bytes& out, std::uint16_t v) { write_le(out, v); }
inline void write_u32(Bytes& out, std::uint32_t v) { write_le(out, v); }
inline void write_u64(Bytes& out, std::uint64_t v) { write_le(out, v); }
inline void write_i32(Bytes& out, std::int32_t v) { write_le(out, v); }
inline void write_i64(Bytes& out, std::int64_t v) { write_le(out, v); }
inline void write_f32(Bytes& out, float v) { write_le(out, std::bit_cast<std::uint32_t>(v)); }
inline void write_f64(Bytes& out, double v) { write_le(out, std::bit_cast<std::uint64_t>(v)); }
inline void write_raw(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void write_player_id(Bytes& out, PlayerId p) { write_u64(out, p.value); }
inline void write_form_id(Bytes& out, FormId f) { write_u32(out, f.value); }

// A byte vector: u16 length, then the bytes. Longer input is clamped to the
// first 65,535 bytes so the length always matches what follows.
void write_byte_vec(Bytes& out, ByteSpan bytes);
// The length of the longest prefix of `text` of at most `limit` bytes that
// ends on a UTF-8 character boundary.
std::size_t utf8_clamped_length(std::string_view text, std::size_t limit);
void write_string(Bytes& out, std::string_view text);
inline void write_vec3(Bytes& out, const Vec3& v) {
    write_f32(out, v.x);
    write_f32(out, v.y);
    write_f32(out, v.z);
}
inline void write_euler_angles(Bytes& out, const EulerAngles& a) {
    write_f32(out, a.pitch);
    write_f32(out, a.yaw);
    write_f32(out, a.roll);
}
void write_cell_id(Bytes& out, const CellId& c);
void write_sync_form_id(Bytes& out, const SyncFormId& f);
void write_sync_cell_id(Bytes& out, const SyncCellId& c);
void write_reference_identity(Bytes& out, const ReferenceIdentity& r);
void write_optional_sync_form_id(Bytes& out, const std::optional<SyncFormId>& f);
void write_optional_sync_cell_id(Bytes& out, const std::optional<SyncCellId>& c);
void write_optional_reference_identity(Bytes& out, const std::optional<ReferenceIdentity>& r);

template <class T, class F>
void write_optional(Bytes& out, const std::optional<T>& v, F&& write_value) {
    write_bool(out, v.has_value());
    if (v) write_value(out, *v);
}

// A u16 count, then the elements; a longer list is clamped to its first
// 65,535 elements so the count always agrees with what follows.
template <class T, class F>
void write_list(Bytes& out, const std::vector<T>& items, F&& write_element) {
    const std::size_t n = std::min(items.size(), max_list_elements);
    write_u16(out, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) write_element(out, items[i]);
}

// ---- one value in a buffer of its own: records, datagrams ----

// `value` written into a fresh buffer that reserves `capacity`, its usual size.
template <class T, class Write>
Bytes encode_value(std::size_t capacity, const T& value, Write&& write) {
    Bytes out;
    out.reserve(capacity);
    write(out, value);
    return out;
}

// One value read with `read` from the start of `input`, which it must use up:
// the value, or the first error, or TrailingBytes. `legacy` is the reader's
// older-layout flag.
template <class Read>
auto decode_value(ByteSpan input, Read&& read, bool legacy = false)
    -> DecodeResult<decltype(read(std::declval<ByteReader&>()))> {
    ByteReader r(input, 0, legacy);
    auto value = read(r);
    return r.finish(std::move(value));
}

// ---- the common header of reliable messages and datagrams ----

using Magic = std::array<std::uint8_t, 4>;
inline constexpr Magic reliable_magic{'V', 'Y', 'R', 'R'};
inline constexpr Magic datagram_magic{'V', 'Y', 'R', 'S'};
inline constexpr Magic query_magic{'V', 'Y', 'R', 'Q'};
inline constexpr std::uint16_t protocol_version = 62;
inline constexpr std::size_t header_size = 7;

// Checks magic, version and presence of the kind byte in that order and
// returns the kind byte. The payload starts at `header_size`.
DecodeResult<std::uint8_t> check_header(ByteSpan input, const Magic& magic);
void write_header(Bytes& out, const Magic& magic, std::uint8_t kind);

}  // namespace vyr::protocol
