/*
 * Decodes and encodes the compound values of the wire format: length-prefixed bytes and strings,
 * tagged cell and reference identities, and the common header. The readers share one cursor whose
 * first error sticks, so they test ok() mainly before branching on a value or slicing the input,
 * and otherwise read on and build a result from defaults. A returned value therefore means nothing
 * until the caller has checked ok(). The writers append the same fields in the same order, so a
 * layout change on one side needs its twin on the other.
 */
#include "protocol/primitives.hpp"

namespace vyr::protocol {
namespace {

// Strict UTF-8 validation: no overlongs, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // min is the smallest code point that needs len bytes, which is how overlong forms are
        // caught: C0 80 decodes to 0, below 0x80. The valid E2 82 AC starts with cp = 2, then
        // becomes 0x82 and finally 0x20AC, above its min of 0x800.
        std::size_t len;
        std::uint32_t min;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            // A stray continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
            return false;
        }
        // Must precede the loop, which reads up to s[i + len - 1]. Since i < n here, the
        // subtraction cannot wrap.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

// Reads a u16 length, then copies that many bytes: 03 00 AA BB CC yields three bytes and moves the
// cursor by five. An empty result is also what a failure returns, so only ok() tells the two
// apart.
Bytes ByteReader::read_byte_vec() {
    const std::size_t n = read_u16();
    if (!ok()) return {};
    if (remaining() < n) {
        fail(DecodeErrorKind::MessageTooShort);
        return {};
    }
    Bytes out(input_.begin() + static_cast<std::ptrdiff_t>(pos_),
              input_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

// Checks run in the order limit, presence, encoding, so a declared length of 300 with ten bytes
// left reports StringTooLong, not MessageTooShort. The limit counts bytes, not characters.
std::string ByteReader::read_string() {
    const std::size_t n = read_u16();
    if (!ok()) return {};
    if (n > max_string_bytes) {
        fail(DecodeErrorKind::StringTooLong, n);
        return {};
    }
    if (remaining() < n) {
        fail(DecodeErrorKind::MessageTooShort);
        return {};
    }
    const std::uint8_t* p = input_.data() + pos_;
    if (!valid_utf8(p, n)) {
        fail(DecodeErrorKind::InvalidUtf8);
        return {};
    }
    pos_ += n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

CellId ByteReader::read_cell_id() {
    const std::uint8_t tag = read_u8();
    if (!ok()) return {};
    switch (tag) {
    case 1: return CellId::interior(read_form_id());
    case 2: {
        // Named locals fix the wire order. Nested in the call below, the reads could run in any
        // order, as C++ does not sequence function arguments.
        const FormId ws = read_form_id();
        const std::int16_t x = read_i16();
        const std::int16_t y = read_i16();
        return CellId::exterior(ws, x, y);
    }
    default: fail(DecodeErrorKind::UnsupportedCellKind, tag); return {};
    }
}

SyncFormId ByteReader::read_sync_form_id() {
    SyncFormId f;
    f.plugin = read_string();
    // A zero-length string is valid to read_string, but a plugin name must not be empty.
    if (ok() && f.plugin.empty()) {
        fail(DecodeErrorKind::EmptyPluginName);
        return {};
    }
    f.local_form_id = read_u32();
    return f;
}

// Same tags as read_cell_id, but the form is a plugin name plus a local id, so the encoding varies
// in length.
SyncCellId ByteReader::read_sync_cell_id() {
    const std::uint8_t tag = read_u8();
    if (!ok()) return {};
    switch (tag) {
    case 1: return SyncCellId::interior(read_sync_form_id());
    case 2: {
        SyncFormId ws = read_sync_form_id();
        const std::int16_t x = read_i16();
        const std::int16_t y = read_i16();
        return SyncCellId::exterior(std::move(ws), x, y);
    }
    default: fail(DecodeErrorKind::UnsupportedCellKind, tag); return {};
    }
}

// The tag decides more than the leading id: kind 1 carries an optional base behind an option tag,
// while kind 2 carries a mandatory base with no tag. As in the cell readers, locals keep the reads
// in wire order.
ReferenceIdentity ByteReader::read_reference_identity() {
    const std::uint8_t tag = read_u8();
    if (!ok()) return {};
    switch (tag) {
    case 1: {
        SyncFormId reference = read_sync_form_id();
        SyncCellId cell = read_sync_cell_id();
        std::optional<SyncFormId> base = read_optional_sync_form_id();
        return ReferenceIdentity::static_placed(std::move(reference), std::move(cell), std::move(base));
    }
    case 2: {
        const ServerRefId id = read_server_ref_id();
        SyncCellId cell = read_sync_cell_id();
        SyncFormId base = read_sync_form_id();
        return ReferenceIdentity::server_created(id, std::move(cell), std::move(base));
    }
    default: fail(DecodeErrorKind::UnsupportedReferenceIdentityKind, tag); return {};
    }
}

PlayerId read_player_id(ByteReader& r) {
    const std::uint64_t v = r.read_u64();
    // Zero is not a valid id. It is also what a failed read returns, hence the ok() test before
    // blaming the id.
    if (r.ok() && v == 0) r.fail(DecodeErrorKind::InvalidPlayerId, 0);
    return PlayerId{v};
}

void write_byte_vec(Bytes& out, ByteSpan bytes) {
    // Clamp before narrowing: a size of 65,536 cast straight to u16 would announce 0 bytes.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 65535);
    write_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

std::size_t utf8_clamped_length(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[n] is the first byte cut off, and is in range because the text is longer than limit.
    // For 61 C3 A9 with limit 2, text[2] is a continuation byte, so n drops to 1, where C3 stops
    // the loop and the whole two-byte character is left out.
    std::size_t n = limit;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Clamps to the same limit read_string enforces, so long text is shortened instead of refused by
// the peer. The bytes are not validated here; callers must supply UTF-8.
void write_string(Bytes& out, std::string_view text) {
    const std::size_t n = utf8_clamped_length(text, max_string_bytes);
    write_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

void write_cell_id(Bytes& out, const CellId& c) {
    // The enumerator's number is the wire tag, so it must agree with the cases in read_cell_id.
    write_u8(out, static_cast<std::uint8_t>(c.kind));
    write_form_id(out, c.form);
    if (c.is_exterior()) {
        write_i16(out, c.grid_x);
        write_i16(out, c.grid_y);
    }
}

void write_sync_form_id(Bytes& out, const SyncFormId& f) {
    write_string(out, f.plugin);
    write_u32(out, f.local_form_id);
}

void write_sync_cell_id(Bytes& out, const SyncCellId& c) {
    write_u8(out, static_cast<std::uint8_t>(c.kind));
    write_sync_form_id(out, c.form);
    if (c.is_exterior()) {
        write_i16(out, c.grid_x);
        write_i16(out, c.grid_y);
    }
}

void write_reference_identity(Bytes& out, const ReferenceIdentity& r) {
    write_u8(out, static_cast<std::uint8_t>(r.kind));
    if (r.is_static_placed()) {
        write_sync_form_id(out, r.reference);
        write_sync_cell_id(out, r.cell);
        write_optional_sync_form_id(out, r.base);
    } else {
        write_u64(out, r.id.value);
        write_sync_cell_id(out, r.cell);
        // No option tag is written, because the reader expects a base unconditionally for this
        // kind.
        write_sync_form_id(out, r.base.value_or(SyncFormId{}));
    }
}

void write_optional_sync_form_id(Bytes& out, const std::optional<SyncFormId>& f) {
    write_optional(out, f, write_sync_form_id);
}
void write_optional_sync_cell_id(Bytes& out, const std::optional<SyncCellId>& c) {
    write_optional(out, c, write_sync_cell_id);
}
void write_optional_reference_identity(Bytes& out, const std::optional<ReferenceIdentity>& r) {
    write_optional(out, r, write_reference_identity);
}

// The size is tested in stages so that the most telling error wins: four foreign bytes report bad
// magic, while the right magic with nothing after it reports MessageTooShort. The version must
// match exactly; older and newer ones are both refused.
DecodeResult<std::uint8_t> check_header(ByteSpan input, const Magic& magic) {
    using K = DecodeErrorKind;
    if (input.size() < 4) return vyr::unexpected(ProtocolDecodeError::make(K::MessageTooShort));
    const Magic got{input[0], input[1], input[2], input[3]};
    if (got != magic) return vyr::unexpected(ProtocolDecodeError::bad_magic(got));
    if (input.size() < 6) return vyr::unexpected(ProtocolDecodeError::make(K::MessageTooShort));
    // Low byte first, so version 62 arrives as 3E 00.
    const std::uint16_t version = static_cast<std::uint16_t>(input[4] | (input[5] << 8));
    if (version != protocol_version) return vyr::unexpected(ProtocolDecodeError::make(K::UnsupportedVersion, version));
    if (input.size() < 7) return vyr::unexpected(ProtocolDecodeError::make(K::MessageTooShort));
    return input[6];
}

// Appends at the end of the buffer, so it has to be the first write: check_header looks for these
// fields at fixed offsets 0, 4 and 6.
void write_header(Bytes& out, const Magic& magic, std::uint8_t kind) {
    out.insert(out.end(), magic.begin(), magic.end());
    write_u16(out, protocol_version);
    write_u8(out, kind);
}

}  // namespace vyr::protocol
