// The advertised profile: text normalisation, tags and the icon.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "base/text_display.hpp"
#include "frontend/query_service.hpp"
#include "log/log.hpp"
#include "services/registry_announcer.hpp"
#include "services/server_identity.hpp"

namespace vyr::server {

namespace {

// Builds what the server advertises from its configuration. Names, descriptions and tags go
// through one UTF-8 walker that drops, trims or replaces characters, and are then cut to their
// protocol limits on character boundaries. The icon goes from path to bounded read to header
// checks to hash; a failure on the way is logged and leaves the profile without an icon.
// QueryProfile::from_config runs these steps and gathers the results, which then feed the query
// answers and the heartbeat. The formatter at the end words icon refusals for the log.
constexpr std::string_view log_target = "vyr_server::query";
// Eight signature bytes, four of chunk length, four of chunk type, then four each for width and
// height: 8 + 4 + 4 + 4 + 4 = 24.
constexpr std::size_t icon_header_bytes = 24;
constexpr std::uint8_t png_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Tab and carriage return fall in the first range, so they vanish even from descriptions, where
// only the line feed is spared.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0; }

// The first byte carries a length marker and the top bits, each later byte six more bits under
// 0x80. U+00E9 gives 0xC0 | 0x03 and 0x80 | 0x29, that is C3 A9. The branches look only at the
// size of cp, so it must already be a valid code point.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Calls `fn(code_point, bytes)` for each character; invalid sequences (which
// a configuration read as UTF-8 never holds) pass as U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& fn) {
    while (!text.empty()) {
        const auto step = text_detail::utf8_step(text);
        if (step.valid) {
            fn(step.code_point, text.substr(0, step.length));
        } else {
            fn(U'\uFFFD', std::string_view("\xEF\xBF\xBD"));
        }
        // Moves on by the bytes consumed from the input, not by the three bytes handed over for an
        // invalid sequence. The loop relies on each step being at least one byte long.
        text.remove_prefix(step.length);
    }
}

std::string drop_controls(std::string_view text, bool keep_line_feeds) {
    std::string out;
    out.reserve(text.size());
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
        // With line feeds kept, "a\r\nb" comes out as "a\nb"; without, as "ab", since nothing is
        // put in place of a dropped character.
        if (is_control(cp) && !(keep_line_feeds && cp == U'\n')) return;
        out.append(bytes);
    });
    return out;
}

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text) {
    // begin is fixed at the first character that is not white space and end moves past each later
    // one, so inner spaces survive: " a b " gives begin 1 and end 4.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    std::size_t at = 0;
    for_each_char(text, [&](char32_t cp, std::string_view bytes) {
        if (!is_white_space(cp)) {
            if (!seen) begin = at;
            seen = true;
            end = at + bytes.size();
        }
        // Offsets add up the bytes passed to the callback, so they match text only while it is
        // valid UTF-8. Both callers pass the output of drop_controls, where invalid sequences have
        // already become U+FFFD.
        at += bytes.size();
    });
    // The result is a view into text, so the caller's string must outlive it. Text made up only of
    // white space gives an empty view.
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

bool is_alphanumeric(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    // The number categories add digits and signs such as U+00BD, one half, which are not
    // alphabetic and would otherwise turn into hyphens in a tag.
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full, locale-independent lower-case mapping of one character, which
// may be several characters.
void append_lower(std::string& out, char32_t cp) {
    // Two UTF-16 units hold any code point, which the unchecked append below relies on.
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(cp));
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    // Each character is lowered alone, so rules that depend on its neighbours do not apply: a
    // capital sigma becomes the ordinary small one even at the end of a word.
    const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    // When ICU reports an error or a result longer than the eight units available, the one-to-one
    // mapping is used, which needs no buffer.
    if (U_FAILURE(status) || length > 8) {
        append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
        return;
    }
    // U16_NEXT advances i itself, by two units for a surrogate pair, so the loop header has no
    // step.
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(lowered, i, length, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
}

// Builds the tag with hyphens for separators, then strips the outer ones. "  PvP & Co-op!" first
// becomes "-pvp-co-op-", because a separator right after a hyphen adds nothing, and ends as
// "pvp-co-op".
std::string normalize_tag(std::string_view configured) {
    std::string out;
    for_each_char(configured, [&](char32_t cp, std::string_view) {
        // The bound must be tested first: isalpha accepts only unsigned char values and EOF, and
        // the cast would narrow a larger code point to an unrelated character.
        if (cp < 0x80 && std::isalpha(static_cast<unsigned char>(cp))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(cp)));
        } else if (cp < 0x80 && std::isdigit(static_cast<unsigned char>(cp))) {
            out += static_cast<char>(cp);
        } else if (cp >= 0x80 && is_alphanumeric(cp)) {
            append_lower(out, cp);
        } else if (out.empty() || out.back() != '-') {
            out += '-';
        }
    });
    const auto first = out.find_first_not_of('-');
    // A tag of separators alone, such as "!!!", is a single hyphen at this point. It yields the
    // empty string, which normalize_tags skips.
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('-');
    return truncate_owned(std::string_view(out).substr(first, last - first + 1), protocol::query::tag_bytes_limit);
}

// Most significant byte first, as PNG stores integers: 00 00 00 40 gives 64. Widening before the
// shift keeps a high first byte out of the sign bit of int. The caller must make sure that four
// bytes exist from `at` on.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

std::filesystem::path resolve_icon_path(const std::string& configured,
                                        const std::optional<std::filesystem::path>& dir) {
    std::filesystem::path path(configured);
    // Without a configuration directory a relative path stays relative, so opening it resolves
    // against the working directory of the process.
    if (path.is_absolute() || !dir) return path;
    return *dir / path;
}

// Reads at most one byte past the limit, so a huge file is never loaded
// whole only to be refused; `size` is then the file's full size.
std::expected<std::vector<std::uint8_t>, IconError> read_icon_file(const std::filesystem::path& path,
                                                                   std::uint64_t& size) {
    auto read_error = [](int code) {
        return std::unexpected(IconError{IconError::Kind::Read, IoError::from_errno(code).message, 0, 0, 0});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return read_error(errno);
    // The extra byte tells a file of exactly the limit from a longer one: only the longer one can
    // fill the buffer.
    std::vector<std::uint8_t> bytes(protocol::query::icon_limit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        // A signal can interrupt the read before any data arrives; that is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            const int code = errno;
            ::close(fd);
            return read_error(code);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    struct stat info {};
    // Must run while the descriptor is open. Only a regular file has a meaningful st_size; for
    // anything else the reported size stays at the count read, which is over the limit all the
    // same.
    const bool have_size = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    bytes.resize(filled);
    size = filled;
    if (filled > protocol::query::icon_limit && have_size) size = static_cast<std::uint64_t>(info.st_size);
    return bytes;
}

}  // namespace

std::string truncate_owned(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // Steps back while the first byte left out is a continuation byte, so the cut lands where a
    // character starts. For 61 C3 A9 and a limit of 2, index 2 holds A9, so cut drops to 1 and
    // only "a" remains.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string normalize_server_name(std::string_view configured) {
    // Controls go first, so that one at either end cannot shield white space from the trim. The
    // string must stay in scope, as the trimmed view points into it.
    const std::string kept = drop_controls(configured, false);
    // Trimming before the cut keeps leading white space from using up the byte limit.
    std::string name = truncate_owned(trim_unicode_space(kept), protocol::query::name_limit);
    if (name.empty()) return std::string(default_server_name);
    return name;
}

std::string normalize_description(std::string_view configured) {
    const std::string kept = drop_controls(configured, true);
    // Unlike a name, a description with nothing left stays empty; no default takes its place.
    return truncate_owned(trim_unicode_space(kept), protocol::query::description_limit);
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& configured) {
    std::vector<std::string> tags;
    for (const auto& text : configured) {
        // Counts accepted tags only, so empty and repeated entries use up no place and later ones
        // can still get in.
        if (tags.size() >= protocol::query::tags_limit) break;
        auto tag = normalize_tag(text);
        // Compares finished tags, so "PvP" and "pvp" count as one and the first position is kept.
        if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
        tags.push_back(std::move(tag));
    }
    return tags;
}

std::uint64_t icon_hash(std::span<const std::uint8_t> bytes) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    std::uint64_t hash = 0;
    // Running from index 7 down leaves digest[0] in the lowest byte: a digest starting 01 02 03 04
    // 05 06 07 08 gives 0x0807060504030201.
    for (int i = 7; i >= 0; --i) hash = (hash << 8) | digest[i];
    return hash;
}

std::expected<QueryIcon, IconError> check_icon(std::vector<std::uint8_t> bytes) {
    if (bytes.size() > protocol::query::icon_limit) {
        return std::unexpected(IconError{IconError::Kind::TooLarge, {}, bytes.size(), 0, 0});
    }
    // Makes the fixed offsets below, up to byte 23, valid to read. It precedes the signature test,
    // so a ten-byte text file is reported as Malformed, not NotPng.
    if (bytes.size() < icon_header_bytes) return std::unexpected(IconError{IconError::Kind::Malformed, {}, 0, 0, 0});
    if (!std::equal(std::begin(png_signature), std::end(png_signature), bytes.begin())) {
        return std::unexpected(IconError{IconError::Kind::NotPng, {}, 0, 0, 0});
    }
    // The chunk type sits after the 8 signature bytes and the 4 length bytes. Width and height are
    // at 16 and 20 only when this first chunk is IHDR.
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()) + 12, 4) != "IHDR") {
        return std::unexpected(IconError{IconError::Kind::Malformed, {}, 0, 0, 0});
    }
    const auto width = read_be32(bytes, 16);
    const auto height = read_be32(bytes, 20);
    // Each side must be from 1 to max_icon_dimension, so 100x100 passes and 101x50 does not.
    if (width == 0 || height == 0 || width > max_icon_dimension || height > max_icon_dimension) {
        return std::unexpected(IconError{IconError::Kind::Dimensions, {}, 0, width, height});
    }
    // Taken before the vector is moved into the result, since the move would leave nothing to
    // hash.
    const auto hash = icon_hash(bytes);
    return QueryIcon{std::move(bytes), hash};
}

std::optional<QueryIcon> load_icon(const std::string& configured_path,
                                   const std::optional<std::filesystem::path>& config_dir) {
    const auto path = resolve_icon_path(configured_path, config_dir);
    const auto shown = lossy_utf8(path.native());
    std::uint64_t size = 0;
    auto read = read_icon_file(path, size);
    // A read failure comes first, then the size. Oversize is settled here because the vector stops
    // one byte past the limit, and check_icon could report only that count instead of the file's
    // full size.
    std::expected<QueryIcon, IconError> checked =
        !read ? std::expected<QueryIcon, IconError>(std::unexpected(read.error()))
        : size > protocol::query::icon_limit
            ? std::expected<QueryIcon, IconError>(std::unexpected(IconError{IconError::Kind::TooLarge, {}, size, 0, 0}))
            : check_icon(std::move(*read));
    // A refused icon is not fatal: the profile is still built, just without one.
    if (!checked) {
        VYR_LOG_WARN(log_target, "server query icon rejected; advertising no icon")
            .field("path", shown)
            .field("error", checked.error());
        return std::nullopt;
    }
    VYR_LOG_INFO(log_target, "loaded server query icon")
        .field("path", shown)
        .field("bytes", checked->bytes.size())
        .field("hash", fmt::format("{:016x}", checked->hash));
    return std::move(*checked);
}

QueryProfile QueryProfile::from_config(const Config& config, const std::optional<std::filesystem::path>& config_dir,
                                       std::string server_version) {
    QueryProfile profile;
    // A difficulty text that the protocol does not recognise falls back to Normal instead of
    // stopping start-up.
    profile.difficulty =
        protocol::difficulty_from_str(config.gameplay.difficulty).value_or(protocol::Difficulty::Normal);
    profile.name = normalize_server_name(config.query.name);
    if (config.query.icon_path) profile.icon = load_icon(*config.query.icon_path, config_dir);
    // The pointer may be null, so users of the identity test it first.
    profile.identity = load_or_create_identity(config_dir);
    profile.description = normalize_description(config.query.description);
    profile.tags = normalize_tags(config.query.tags);
    profile.server_version = std::move(server_version);
    profile.rate_limit = config.query.rate_limit_per_10s;
    profile.player_slots = config.server.max_players;
    profile.enabled = config.query.enabled;
    profile.is_public = config.query.public_;
    profile.local_accounts_allowed = config.identity.allow_local_accounts;
    profile.show_player_names = config.query.show_player_names;
    return profile;
}

std::optional<protocol::PublicKey> QueryProfile::public_key() const {
    if (!identity) return std::nullopt;
    return identity->public_key();
}

// Copies the already normalised texts, so the heartbeat shows the same name, description and tags
// as a query answer. The icon is not part of it, and server_key keeps its default when there is no
// identity.
HeartbeatProfile QueryProfile::heartbeat_profile() const {
    HeartbeatProfile heartbeat;
    heartbeat.name = name;
    heartbeat.description = description;
    heartbeat.difficulty = difficulty;
    heartbeat.is_public = is_public;
    heartbeat.player_slots = player_slots;
    heartbeat.server_version = server_version;
    heartbeat.tags = tags;
    if (identity) heartbeat.server_key = identity->server_id();
    return heartbeat;
}

}  // namespace vyr::server

// Each kind prints only the fields that belong to it, once in a debug form and once as words that
// follow the subject "icon".
fmt::format_context::iterator fmt::formatter<vyr::server::IconError>::format(const vyr::server::IconError& e,
                                                                             format_context& ctx) const {
    using Kind = vyr::server::IconError::Kind;
    using vyr::server::max_icon_dimension;
    auto out = ctx.out();
    switch (e.kind) {
    case Kind::Read:
        if (debug()) return fmt::format_to(out, "Read({})", vyr::protocol::debug_quote(e.read_error));
        return fmt::format_to(out, "could not be read: {}", e.read_error);
    case Kind::TooLarge:
        if (debug()) return fmt::format_to(out, "TooLarge({})", e.size);
        return fmt::format_to(out, "is {} bytes, over the {} byte limit", e.size, vyr::protocol::query::icon_limit);
    case Kind::Malformed: return fmt::format_to(out, "{}", debug() ? "Malformed" : "is a malformed PNG");
    case Kind::NotPng: return fmt::format_to(out, "{}", debug() ? "NotPng" : "is not a PNG");
    case Kind::Dimensions:
        // Doubled braces print as single ones; the two single pairs take the width and height.
        if (debug()) return fmt::format_to(out, "Dimensions {{ width: {}, height: {} }}", e.width, e.height);
        return fmt::format_to(out, "is {}x{}, over the {}x{} limit", e.width, e.height, max_icon_dimension,
                              max_icon_dimension);
    }
    // Every enumerator returns above, so this is reached only by a kind value outside the
    // enumeration.
    return fmt::format_to(out, "{}", debug() ? "Unknown" : "is unusable");
}
