// The cursor both file readers share: the input and the position, every read
// checked against the bytes that remain. `E` is the file's error type; it has
// a `Kind` with MessageTooShort, BadMagic, UnsupportedVersion and
// RecordTooLarge, and the fields kind, value, magic and cause.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "persistence/save_limits.hpp"
#include "protocol/primitives.hpp"

namespace vyr::server {

template <class E>
class SaveReader {
public:
    explicit SaveReader(protocol::ByteSpan input) : input_(input) {}

    std::size_t remaining() const { return input_.size() - pos_; }

    // The magic, then a version in [lowest, highest]; returns the version.
    std::expected<std::uint16_t, E> read_header(const protocol::Magic& magic, std::uint16_t lowest,
                                                std::uint16_t highest) {
        if (remaining() < 4) return fail(E::Kind::MessageTooShort);
        protocol::Magic found{};
        std::copy_n(input_.begin(), 4, found.begin());
        if (found != magic) return std::unexpected(E{E::Kind::BadMagic, 0, found, {}});
        if (input_.size() < 6) return fail(E::Kind::MessageTooShort);
        pos_ = 4;
        const auto version = static_cast<std::uint16_t>(take_le(2));
        if (version < lowest || version > highest) return fail(E::Kind::UnsupportedVersion, version);
        return version;
    }

    std::expected<std::uint64_t, E> read_u64() {
        if (remaining() < 8) return fail(E::Kind::MessageTooShort);
        return take_le(8);
    }

    // A 64-bit count, then that many frames, each body handed whole to
    // `decode`; a decoder error becomes `decode_kind` carrying it. The list
    // grows as frames arrive: the count reserves nothing, so a forged count
    // fails at the first missing frame having cost no memory.
    template <class T, class Decode>
    std::expected<std::vector<T>, E> read_records(Decode&& decode, typename E::Kind decode_kind) {
        auto count = read_u64();
        if (!count) return std::unexpected(count.error());
        std::vector<T> records;
        for (std::uint64_t i = 0; i < *count; ++i) {
            if (remaining() < 4) return fail(E::Kind::MessageTooShort);
            const std::uint64_t length = take_le(4);
            if (length > record_body_limit) return fail(E::Kind::RecordTooLarge, length);
            if (remaining() < length) return fail(E::Kind::MessageTooShort);
            auto record = decode(input_.subspan(pos_, static_cast<std::size_t>(length)));
            if (!record) return std::unexpected(E{decode_kind, 0, {}, record.error()});
            pos_ += static_cast<std::size_t>(length);
            records.push_back(std::move(*record));
        }
        return records;
    }

private:
    static std::unexpected<E> fail(typename E::Kind kind, std::uint64_t value = 0) {
        return std::unexpected(E{kind, value, {}, {}});
    }
    // `n` little-endian bytes; the caller has checked that they remain.
    std::uint64_t take_le(std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(input_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    protocol::ByteSpan input_;
    std::size_t pos_ = 0;
};

}  // namespace vyr::server
