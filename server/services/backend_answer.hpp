// Reading the one field the backend's JSON answers carry, shared by the
// attestation key fetch and the registry heartbeat.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "protocol/expected.hpp"
#include "services/http_client.hpp"

namespace vyr::server {

// The field `name` of a successful (2xx) answer whose body is a JSON object,
// when it has the JSON type `type` (named in errors as `type_text`, e.g.
// "a string"). Otherwise the reason: "the backend answered 503 Service
// Unavailable" or "the backend's answer could not be read: ...".
inline std::expected<nlohmann::json, std::string> backend_answer_field(const HttpResponse& response,
                                                                       std::string_view name,
                                                                       nlohmann::json::value_t type,
                                                                       std::string_view type_text) {
    if (response.status < 200 || response.status > 299) {
        return std::unexpected(fmt::format("the backend answered {}", status_text(response.status)));
    }
    const auto unreadable = [](std::string_view why) {
        return std::unexpected(fmt::format("the backend's answer could not be read: {}", why));
    };
    if (response.body_error) return unreadable(*response.body_error);
    auto answer = parse_json_object(response.body);
    if (!answer) return unreadable(answer.error());
    const auto field = answer->find(name);
    if (field == answer->end()) return unreadable(fmt::format("missing field `{}`", name));
    if (field->type() != type) return unreadable(fmt::format("field `{}` is not {}", name, type_text));
    return std::move(*field);
}

}  // namespace vyr::server
