// Wiping secrets (an admin password) before their memory is freed or reused.
#pragma once

#include <string>

namespace vyr::server {

// Overwrites a string's whole buffer (not only its size) and empties it.
void wipe_secret(std::string& secret) noexcept;

// Wipes the string it names when it goes out of scope, on every path out.
class SecretWipe {
public:
    explicit SecretWipe(std::string& secret) noexcept : secret_(&secret) {}
    ~SecretWipe() { wipe_secret(*secret_); }
    SecretWipe(const SecretWipe&) = delete;
    SecretWipe& operator=(const SecretWipe&) = delete;

private:
    std::string* secret_;
};

}  // namespace vyr::server
