// vyr-admin-password: turns an administrator password into the line that
// goes into the `[admin]` section of the server's configuration.
//
//   $ vyr-admin-password
//   Admin password:
//   Same password again:
//   password_hash = "$argon2id$v=19$m=19456,t=2,p=1$...$..."
//
// On a terminal the password is typed twice with echo off; otherwise one line
// is read from standard input (`echo -n secret | vyr-admin-password`). The
// hash is Argon2id with a fresh random salt, in the PHC form the server reads.
// The password is kept in fixed buffers only (no string that could be moved
// or freed unwiped), and those are wiped before the program ends.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <argon2.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The server refuses to hash a longer attempt, so such a password could
// never be used.
constexpr std::size_t max_password_bytes = 128;

// Argon2id with 19 MiB of memory, 2 passes and one lane: about 30 ms per
// check on one core, which the server spends on its worker pool once per
// attempt, and far more than a guesser can afford per guess.
constexpr std::uint32_t time_cost = 2;
constexpr std::uint32_t memory_kib = 19'456;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;

// One line of input: room for the longest password we accept, a CR before
// the line end, and one byte to tell that a line was longer.
struct Secret {
    std::array<char, max_password_bytes + 2> bytes{};
    std::size_t size = 0;
    bool overlong = false;

    std::string_view view() const { return {bytes.data(), size}; }
    ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Reads up to the end of a line (or of the input) byte by byte, so nothing
// past the line is taken into a buffer of the C library.
bool read_line(int fd, Secret& out) {
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        any = true;
        if (c == '\n') break;
        if (out.size < out.bytes.size()) {
            out.bytes[out.size++] = c;
        } else {
            out.overlong = true;
        }
        c = 0;
    }
    if (out.size > 0 && out.bytes[out.size - 1] == '\r') out.bytes[--out.size] = 0;
    if (out.size > max_password_bytes) out.overlong = true;
    return any;
}

// Echo off while the password is typed; restored by the destructor.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

bool prompt_and_read(int fd, const char* prompt, Secret& out) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    const NoEcho quiet(fd);
    return read_line(fd, out);
}

int fail(const char* message) {
    std::fprintf(stderr, "vyr-admin-password: %s\n", message);
    return 1;
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs("usage: vyr-admin-password\n"
                   "Reads an administrator password (twice on a terminal, else one line of standard input)\n"
                   "and prints the password_hash line for the [admin] section of vyr-server.toml.\n",
                   stderr);
        return 2;
    }
    if (sodium_init() < 0) return fail("libsodium could not be initialised");

    Secret password;
    const int in = STDIN_FILENO;
    if (::isatty(in) != 0) {
        Secret again;
        if (!prompt_and_read(in, "Admin password: ", password)) return fail("no password given");
        if (!prompt_and_read(in, "Same password again: ", again)) return fail("no password given");
        if (password.overlong != again.overlong || password.size != again.size ||
            sodium_memcmp(password.bytes.data(), again.bytes.data(), password.size) != 0) {
            return fail("the two passwords differ; nothing was printed");
        }
    } else if (!read_line(in, password)) {
        return fail("no password on standard input");
    }
    if (password.overlong) return fail("the password is longer than 128 bytes, which the server never accepts");
    if (password.size == 0) return fail("the password is empty");

    std::array<unsigned char, salt_bytes> salt{};
    randombytes_buf(salt.data(), salt.size());
    std::array<char, 256> encoded{};
    const std::size_t needed = argon2_encodedlen(time_cost, memory_kib, lanes, salt.size(), hash_bytes, Argon2_id);
    if (needed > encoded.size()) return fail("internal error: the encoded hash does not fit");
    const int hashed = argon2id_hash_encoded(time_cost, memory_kib, lanes, password.bytes.data(), password.size,
                                             salt.data(), salt.size(), hash_bytes, encoded.data(), encoded.size());
    sodium_memzero(password.bytes.data(), password.bytes.size());
    password.size = 0;
    if (hashed != ARGON2_OK) {
        std::fprintf(stderr, "vyr-admin-password: hashing failed: %s\n", argon2_error_message(hashed));
        return 1;
    }
    std::printf("password_hash = \"%s\"\n", encoded.data());
    if (std::fflush(stdout) != 0) return fail("could not write the line");
    return 0;
}
