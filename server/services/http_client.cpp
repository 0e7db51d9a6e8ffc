/*
 * Wraps one reusable libcurl handle as a blocking client and supplies the URL, text, certificate
 * and JSON helpers used around it. A request builds its header list, takes the client's mutex,
 * resets the handle and sets its own options; perform then adds the common ones, runs the transfer
 * and detaches its local buffers. The mutex must be held from the reset until perform returns,
 * because the handle carries the options of one request at a time. Failures split in two: without
 * an HTTP status the call returns an error, while a body lost after the status arrived is reported
 * inside the response. The certificate helpers only diagnose and do not alter how requests are
 * made.
 */
#include "services/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "log/log.hpp"

namespace vyr::server {

namespace {

// Callers may arrive from several threads at once; call_once makes the later ones wait until
// libcurl's global set-up has finished, so that no handle is created halfway through it.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the answer body and stops the transfer once it outgrows the cap.
struct BodySink {
    // Borrowed: points at the body of the response that perform is building, and is valid only
    // during that transfer.
    std::string* body = nullptr;
    std::size_t max_bytes = 0;
    // Tells an answer over the cap apart from other write errors, since libcurl reports the same
    // code for both.
    bool overflowed = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    // The body never grows past max_bytes, so the subtraction cannot wrap, and no sum is formed
    // that could overflow. With a cap of 100 and 90 bytes held, a chunk of 10 still fits and one
    // of 11 ends the transfer.
    if (n > sink->max_bytes - sink->body->size()) {
        sink->overflowed = true;
        return 0;  // makes libcurl end the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

// Owns a curl_slist. libcurl does not copy the list given to CURLOPT_HTTPHEADER, so the object
// must outlive the transfer; copying is deleted because two owners would free the same nodes.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }
    bool add(const std::string& line) {
        // The text is copied, so a temporary line is fine. On failure the old list is left as it
        // was, and list_ is overwritten only on success so that its nodes are still freed.
        curl_slist* next = curl_slist_append(list_, line.c_str());
        if (next == nullptr) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// A header value must not smuggle a line break (or any other control byte)
// into the request.
bool is_header_safe(std::string_view value) {
    // Tab is rejected too. Bytes from 0x80 up pass, which the unsigned cast ensures: as a signed
    // char they would be negative and count as below 0x20.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// UTF-8 sequences, matched whole. No entry is a prefix or suffix of another, so their order does
// not matter. U+2000 to U+200A are covered by the range tests in the two functions below.
constexpr std::string_view unicode_white_space[] = {
    "\t",           "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80",  // U+2000 .. U+200A share the first two bytes
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

// Length of the white-space character at the front (or back) of `text`, 0 if none.
std::size_t white_space_at_front(std::string_view text) {
    // Covers the eleven characters whose third byte runs from 0x80 to 0x8A. E2 80 83 (U+2003)
    // gives 3, while E2 80 8B (U+200B, zero width space) is not white space and stays.
    if (text.size() >= 3 && text[0] == '\xE2' && text[1] == '\x80' && static_cast<unsigned char>(text[2]) >= 0x80 &&
        static_cast<unsigned char>(text[2]) <= 0x8A) {
        return 3;
    }
    for (std::string_view ws : unicode_white_space) {
        if (text.starts_with(ws)) return ws.size();
    }
    return 0;
}

std::size_t white_space_at_back(std::string_view text) {
    if (text.size() >= 3) {
        const std::string_view tail = text.substr(text.size() - 3);
        if (tail[0] == '\xE2' && tail[1] == '\x80' && static_cast<unsigned char>(tail[2]) >= 0x80 &&
            static_cast<unsigned char>(tail[2]) <= 0x8A) {
            return 3;
        }
    }
    // Comparing whole sequences keeps other characters intact: "à" is C3 A0 and ends in the same
    // byte as U+00A0 (C2 A0), but does not match it.
    for (std::string_view ws : unicode_white_space) {
        if (text.ends_with(ws)) return ws.size();
    }
    return 0;
}

// An empty result means no phrase is known; status_text then prints the number alone.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
    }
}

// libcurl matches the scheme without regard to case.
bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char s, char u) {
               return s == std::tolower(static_cast<unsigned char>(u));
           });
}

// Whether the file at `path` holds at least one byte; the error is why it
// cannot be read (a directory opens but fails at the first read).
std::expected<bool, std::error_code> has_content(const std::string& path) {
    // Closes the file on every return path; unique_ptr does not call fclose when fopen gave null.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (std::fgetc(file.get()) != EOF) return true;
    // EOF stands for both an empty file and a failed read; ferror separates them, so an empty file
    // gives false and not an error.
    if (std::ferror(file.get())) return std::unexpected(std::error_code(errno, std::generic_category()));
    return false;
}

// libcurl with GnuTLS loads every file of a CA directory, so one file that
// holds anything is enough to try; a directory of none fails every call.
bool directory_has_content(const std::string& path) {
    std::error_code ec;
    // The error_code overloads keep this from throwing. A directory that cannot be opened or read
    // further ends the loop and counts as having no content.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        // Symbolic links are followed, so a link to a certificate file counts. A file that cannot
        // be read is treated like an empty one and the search goes on.
        if (it->is_regular_file(ec) && has_content(it->path().string()).value_or(false)) return true;
    }
    return false;
}

}  // namespace

// The time-out is limited to between 1 ms and backend_request_timeout: 0 becomes 1 ms, and 60 s
// becomes 10 s. A longer limit therefore needs a change to that constant, not just a larger
// argument.
std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(std::chrono::milliseconds timeout,
                                                                           std::size_t max_answer_bytes) {
    global_init_once();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return std::unexpected(std::string("libcurl could not create a transfer handle"));
    // libcurl reads a time-out of 0 as "none"; every request must end.
    timeout = std::clamp(timeout, std::chrono::milliseconds(1), backend_request_timeout);
    // The constructor is private, so make_shared cannot reach it. The new object takes over the
    // handle and frees it in its destructor.
    return std::shared_ptr<HttpClient>(new HttpClient(handle, timeout, max_answer_bytes));
}

HttpClient::HttpClient(void* handle, std::chrono::milliseconds timeout, std::size_t max_answer_bytes)
    : handle_(handle), timeout_(timeout), max_answer_bytes_(max_answer_bytes) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

// Waits for the mutex if another thread is using this client, so a caller can be held up for
// longer than one time-out.
std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url) {
    HeaderList headers;
    if (!headers.add("Accept: application/json")) return std::unexpected(std::string("out of memory"));
    std::lock_guard lock(mutex_);
    // Clears what the last request set, such as the POST mode and its body, but keeps open
    // connections for reuse.
    curl_easy_reset(static_cast<CURL*>(handle_));
    return perform(url, headers.get());
}

std::expected<HttpResponse, std::string> HttpClient::post_json(const std::string& url, std::string_view bearer_token,
                                                               const std::string& body) {
    // Checked before the token is put into a header line, where a line break would start a further
    // header.
    if (!is_header_safe(bearer_token)) {
        return std::unexpected(std::string("the bearer token contains control characters"));
    }
    HeaderList headers;
    if (!headers.add("Accept: application/json") || !headers.add("Content-Type: application/json") ||
        !headers.add(fmt::format("Authorization: Bearer {}", bearer_token))) {
        return std::unexpected(std::string("out of memory"));
    }
    std::lock_guard lock(mutex_);
    CURL* curl = static_cast<CURL*>(handle_);
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Must be set before COPYPOSTFIELDS, which copies as many bytes as this size says. Without it
    // libcurl would use strlen and cut the body at an embedded zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    return perform(url, headers.get());
}

// Expects the caller to hold mutex_ and to have just reset the handle. `headers` is a curl_slist
// passed as a plain pointer, which keeps libcurl's types out of the header.
std::expected<HttpResponse, std::string> HttpClient::perform(const std::string& url, const void* headers) {
    CURL* curl = static_cast<CURL*>(handle_);
    HttpResponse response;
    BodySink sink{&response.body, max_answer_bytes_, false};
    std::array<char, CURL_ERROR_SIZE> error{};

    const auto timeout_ms = static_cast<long>(timeout_.count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads must not get SIGALRM
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // The bearer token must never follow a redirect to another host.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Other schemes that libcurl may support, such as file, fail here instead of being followed
    // from a configured URL.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Loopback backends are reached directly even when the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Stops early when the server announces a length over the cap. Answers of unannounced length
    // are caught by write_body as they arrive.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes_));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // The buffer starts zeroed, so an empty string afterwards means libcurl left no detailed
    // message.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    // Stays 0 when no status line was received, which is what separates the two kinds of failure
    // below.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call; it must not keep pointers into our frame.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

    // Also built after a success, where it goes unused; the tests on `code` below decide whether
    // it is reported.
    std::string failure = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
    // Either size check may have ended the transfer, and both get the same message in place of
    // libcurl's own.
    if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        failure = fmt::format("the answer is larger than {} bytes", max_answer_bytes_);
    }
    // A lost connection before any status is an error of the call. If a 503 arrives and the
    // connection then breaks, the response is still returned, so backend_answer_field, which looks
    // at the status first, can report the 503.
    if (code != CURLE_OK && status == 0) return std::unexpected(std::move(failure));
    response.status = status;
    if (code != CURLE_OK) {
        // Drops the part already received, so that a cut-off body cannot be taken for a whole one.
        response.body.clear();
        response.body_error = std::move(failure);
    }
    return response;
}

// Asks a fresh handle, whose values are libcurl's defaults. The path is copied into the returned
// string before that handle is freed.
std::string default_ca_certificates() {
    global_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return {};
    // A bundle file when libcurl was built with one, else its directory.
    for (const CURLINFO info : {CURLINFO_CAINFO, CURLINFO_CAPATH}) {
        char* path = nullptr;
        if (curl_easy_getinfo(handle.get(), info, &path) == CURLE_OK && path != nullptr) return path;
    }
    return {};
}

std::expected<void, std::string> check_ca_certificates(std::string_view url, const std::string& path) {
    // Comes first, so a plain HTTP backend passes whatever the path is.
    if (!is_https(url)) return {};
    if (path.empty()) return std::unexpected(std::string("libcurl names no CA certificates"));
    std::error_code ec;
    // A missing path is not a directory either; it goes on to has_content, where the failed open
    // supplies the reason for the message.
    if (std::filesystem::is_directory(path, ec)) {
        if (directory_has_content(path)) return {};
        return std::unexpected(fmt::format("there are no CA certificates in {}", path));
    }
    const auto content = has_content(path);
    if (!content) {
        return std::unexpected(
            fmt::format("the CA certificates at {} cannot be read: {}", path, content.error().message()));
    }
    // A file that opens but holds no bytes. Content is not parsed, so passing this check does not
    // prove that the certificates are valid.
    if (!*content) return std::unexpected(fmt::format("there are no CA certificates in {}", path));
    return {};
}

void warn_without_ca_certificates(std::string_view log_target, std::string_view url) {
    const auto checked = check_ca_certificates(url, default_ca_certificates());
    if (checked) return;
    VYR_LOG_WARN(log_target,
                 "HTTPS calls to the backend will fail until CA certificates are installed (the ca-certificates "
                 "package)")
        .field("error", checked.error());
}

// Removes one character per round from each end; text of white space alone ends up empty. The
// result is a view into the caller's text and must not outlive it.
std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = white_space_at_front(text)) text.remove_prefix(n);
    while (const std::size_t n = white_space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::string backend_api_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // The slashes are already gone, so a base ending in "/api/v1/" is recognised and gets only the
    // path. One ending in "/api/V1" does not match and becomes "/api/V1/api/v1" plus the path.
    if (base.ends_with("/api/v1")) return fmt::format("{}{}", base, path);
    return fmt::format("{}/api/v1{}", base, path);
}

std::string status_text(long status) {
    const std::string_view phrase = reason_phrase(status);
    if (phrase.empty()) return fmt::format("{}", status);
    return fmt::format("{} {}", status, phrase);
}

std::expected<nlohmann::json, std::string> parse_json_object(std::string_view body) {
    nlohmann::json value;
    try {
        // Throws on an empty body, on broken JSON and on extra text after the value; the catch
        // turns these into the returned error.
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Valid JSON of another kind is refused here, since callers look fields up by name: "[]" gives
    // "expected a JSON object, found array".
    if (!value.is_object()) return std::unexpected(fmt::format("expected a JSON object, found {}", value.type_name()));
    return value;
}

}  // namespace vyr::server
