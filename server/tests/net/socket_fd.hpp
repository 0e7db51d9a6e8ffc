// A socket descriptor of a test's own, closed when it goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace vyr::server::testing {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace vyr::server::testing
