// The API's records and the endpoint operations the agent calls, grouped by service as in the
// client: check-ins, configuration and profiles (AgentsService), events (EventsService), host
// variables and tags (HostsService). Each builds a path and a body and sends it with
// Client::makeRequest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"

namespace qn::api {

class Client;
struct Answer;

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;

  Json ToJSON() const;
};

// The body of a check-in. An unset task list is written as null.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks;

  Json ToJSON() const;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // left out when empty
  bool Sensitive = false;            // left out when false

  Json ToJSON() const;
};

// The agent's effective configuration, by option name.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;

  Json ToJSON() const;
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // left out when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // written as a string of decimal digits
  std::string Message;
  std::string Meta;
  std::string Action;     // left out when empty
  uint32_t Alert = 0;     // left out when 0
  bool Internal = false;  // left out when false
  bool Resolved = false;  // left out when false

  Json ToJSON() const;
};

struct Tag {
  std::string Key;
  std::string Value;

  Json ToJSON() const;
};

// Unset lists are written as null.
struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;
  std::optional<std::vector<std::string>> Removals;

  Json ToJSON() const;
};

// The answer of GetConfig: the option values the API holds for this agent.
struct ConfigAnswer;

class AgentsService {
 public:
  explicit AgentsService(Client* client) : client_(client) {}

  Answer CheckIn(uint64_t host_id, std::string_view agent, const AgentStatus& status);
  // Sends an empty JSON object with the GET; the decoded map is empty when the answer has none.
  ConfigAnswer GetConfig(uint64_t host_id, std::string_view agent);
  // Values of options whose names begin with "secret-", and of options marked sensitive, are
  // sent as "secret" when present and not empty; `config` itself is not changed.
  Answer ReportConfig(uint64_t host_id, std::string_view agent, const ConfigData& config);
  // The profile travels as one JSON string in standard base64 with padding.
  Answer SendProfile(uint64_t host_id, std::string_view agent, std::string_view profile_name,
                     std::string_view profile);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* client) : client_(client) {}

  // An event without a group is sent, and left, with the group "system".
  Answer Create(Event& event);

 private:
  Client* client_;
};

class HostsService {
 public:
  explicit HostsService(Client* client) : client_(client) {}

  Answer ReportVariables(uint64_t host_id, const std::map<std::string, std::string>& variables);
  Answer ModifyTags(uint64_t host_id, std::optional<std::vector<Tag>> additions,
                    std::optional<std::vector<std::string>> removals);

 private:
  Client* client_;
};

// Decodes a JSON object of texts (the configuration answers) into `out`; null leaves it empty.
// Values that are not texts are skipped; the first of them is reported.
Error DecodeTextMap(const nlohmann::json& v, std::map<std::string, std::string>& out);

// The masked copy that ReportConfig sends.
ConfigData MaskSecrets(const ConfigData& config);

}  // namespace qn::api
