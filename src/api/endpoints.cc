/*
 * Turns the agent's records into JSON trees and hands them to the API client. Each service method
 * formats a path, builds a body through a ToJSON or by hand, and returns what Client::makeRequest
 * answers. Json keeps insertion order, so the order of assignments in a ToJSON is the order in
 * which the keys are written. GetConfig and ReportConfig also pass a decoder that runs
 * DecodeTextMap on the answer; the other calls pass none.
 */
#include "api/endpoints.h"
#include <fmt/format.h>

#include "api/client.h"
#include "crypto/crypto.h"

namespace qn::api {
namespace {

// A set but empty list gives [], which keeps it distinct from an unset one. An element type other
// than std::string must have a ToJSON.
template <typename T>
Json ListJSON(const std::optional<std::vector<T>>& list) {
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& e : *list) {
    // Has to be resolved at compile time: std::string has no ToJSON, so the other branch would not
    // compile for it.
    if constexpr (std::is_same_v<T, std::string>) {
      arr.push_back(e);
    } else {
      arr.push_back(e.ToJSON());
    }
  }
  return arr;
}

}  // namespace

// `out` is not cleared first: entries already there stay unless a decoded key replaces them. Null
// counts as success, any other non-object as an error.
Error DecodeTextMap(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return Error();
  if (!v.is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into a map of texts", v.type_name()));
  }
  // A bad value does not stop the loop. {"a":"1","b":2,"c":"3"} stores a and c and then returns
  // the error for the number, so `out` can hold entries even on failure.
  Error first;
  for (const auto& [key, value] : v.items()) {
    if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else if (first.ok()) {
      // The key is not named: an answer's text is never repeated in an error.
      first = Error(fmt::format("json: cannot unmarshal {} into a text value", value.type_name()));
    }
  }
  return first;
}

Json AgentTaskStatus::ToJSON() const {
  Json j = Json::object();
  j["name"] = Name;
  j["status"] = Status;
  j["event"] = Event;
  j["ts"] = Ts;
  return j;
}

Json AgentStatus::ToJSON() const {
  Json j = Json::object();
  j["pid"] = Pid;
  j["version"] = Version;
  j["started"] = Started;
  j["sha"] = Sha;
  j["ts"] = Ts;
  j["tasks"] = ListJSON(Tasks);
  return j;
}

Json ConfigElem::ToJSON() const {
  Json j = Json::object();
  // The value key is written even when there is no value, unlike the two keys below it.
  j["value"] = Value ? Json(*Value) : Json(nullptr);
  if (!Source.empty()) j["source"] = Source;
  if (Sensitive) j["sensitive"] = true;
  return j;
}

Json ConfigData::ToJSON() const {
  Json elems = Json::object();
  for (const auto& [name, elem] : Elems) elems[name] = elem.ToJSON();  // sorted by name
  Json j = Json::object();
  j["Elems"] = std::move(elems);
  return j;
}

Json Event::ToJSON() const {
  Json j = Json::object();
  j["start"] = Start;
  j["uuid"] = UUID;
  j["host"] = Host;
  j["type"] = Type;
  if (!Category.empty()) j["category"] = Category;
  j["group"] = Group;
  j["metric"] = Metric;
  j["duration"] = Duration;
  j["level"] = Level;
  j["score"] = Score;
  // As text the digest keeps all its digits for readers that hold JSON numbers as doubles, which
  // are exact only up to 2^53.
  j["digest"] = std::to_string(Digest);
  j["message"] = Message;
  j["meta"] = Meta;
  if (!Action.empty()) j["action"] = Action;
  if (Alert != 0) j["alert"] = Alert;
  if (Internal) j["internal"] = true;
  if (Resolved) j["resolved"] = true;
  return j;
}

Json Tag::ToJSON() const {
  Json j = Json::object();
  j["key"] = Key;
  j["value"] = Value;
  return j;
}

Json TagsPayload::ToJSON() const {
  Json j = Json::object();
  j["additions"] = ListJSON(Additions);
  j["removals"] = ListJSON(Removals);
  return j;
}

ConfigData MaskSecrets(const ConfigData& config) {
  ConfigData masked = config;
  for (auto& [name, elem] : masked.Elems) {
    // Options marked sensitive (the API token) are secrets as well: never sent in the clear.
    bool secret = name.starts_with("secret-") || elem.Sensitive;
    // Absent and empty values stay as they are, so the reader can still tell them from a set one:
    // "hunter2" becomes "secret", "" remains "".
    if (secret && elem.Value && !elem.Value->empty()) elem.Value = "secret";
  }
  return masked;
}

Answer AgentsService::CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status) {
  Json body = status.ToJSON();
  return client_->makeRequest("POST", fmt::format("/hosts/{}/agents/{}/checkin", host_id, agent),
                              {}, &body, nullptr);
}

ConfigAnswer AgentsService::GetConfig(uint64_t host_id, std::string_view agent) {
  ConfigAnswer out;
  Json body = Json::object();
  Decoder decode = [&out](const nlohmann::json& v) { return DecodeTextMap(v, out.config); };
  // Assigns only the Answer part of `out`, so the config map that the decoder fills is not
  // overwritten.
  static_cast<Answer&>(out) = client_->makeRequest(
      "GET", fmt::format("/hosts/{}/agents/{}/config", host_id, agent), {}, &body, &decode);
  return out;
}

Answer AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                   const ConfigData& config) {
  Json body = MaskSecrets(config).ToJSON();
  // The decoded texts are thrown away; decoding still reports an answer that is neither null nor
  // an object of texts.
  std::map<std::string, std::string> dropped;
  Decoder decode = [&dropped](const nlohmann::json& v) { return DecodeTextMap(v, dropped); };
  return client_->makeRequest(
      "PUT", fmt::format("/hosts/{}/agents/{}/config/current?version=1", host_id, agent), {}, &body,
      &decode);
}

Answer AgentsService::SendProfile(uint64_t host_id, std::string_view agent,
                                  std::string_view profile_name, std::string_view profile) {
  // AppendJSONString replaces invalid UTF-8, which would corrupt a binary profile; base64 text
  // passes through it unchanged.
  Json body = crypto::Base64(profile);
  return client_->makeRequest(
      "POST", fmt::format("/hosts/{}/agents/{}/profiles/{}", host_id, agent, profile_name), {},
      &body, nullptr);
}

Answer EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = "system";
  Json body = event.ToJSON();
  return client_->makeRequest("POST", "/events", {}, &body, nullptr);
}

Answer HostsService::ReportVariables(uint64_t host_id,
                                     const std::map<std::string, std::string>& variables) {
  // Starting from an object makes an empty map go out as {}; a default Json would be null.
  Json body = Json::object();
  for (const auto& [name, value] : variables) body[name] = value;  // sorted by name
  return client_->makeRequest("PUT", fmt::format("/hosts/{}/variables", host_id), {}, &body,
                              nullptr);
}

Answer HostsService::ModifyTags(uint64_t host_id, std::optional<std::vector<Tag>> additions,
                                std::optional<std::vector<std::string>> removals) {
  TagsPayload payload{std::move(additions), std::move(removals)};
  Json body = payload.ToJSON();
  return client_->makeRequest("PUT", fmt::format("/hosts/{}/tags", host_id), {}, &body, nullptr);
}

}  // namespace qn::api
