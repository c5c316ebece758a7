// Messages for FakeServer's scripts to send, in the server's form.
#pragma once

#include <string>
#include <vector>

namespace qxcli::testing {

// Three entries of three types, one with a tab in its name.
inline const std::string kSnapshot =
    R"({"kind":"snapshot","entries":[{"name":"/b","type":"double","value":50},)"
    R"({"name":"/a/x","type":"string","value":"red 1"},{"name":"/a/t\tab","type":"boolean","value":true}]})";

inline std::string Update(const std::string& name, const std::string& jsonValue, const std::string& type) {
  return R"({"kind":"update","entries":[{"name":")" + name + R"(","type":")" + type + R"(","value":)" + jsonValue + "}]}";
}

// Several messages in one, as the server may carry them.
inline std::string Batch(const std::vector<std::string>& messages) {
  std::string batch;
  for (const std::string& m : messages) batch += (batch.empty() ? "" : ",") + m;
  return R"({"kind":"batch","messages":[)" + batch + "]}";
}

}  // namespace qxcli::testing
