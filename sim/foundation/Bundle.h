// The app's bundle on the simulated phone: its identifier and information values, settable.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/foundation.h"

namespace velto::sim {

class Kernel;

class SimBundle final : public platform::Bundle {
 public:
  SimBundle(Kernel& kernel, std::optional<std::string> identifier)
      : kernel_(kernel), identifier_(std::move(identifier)) {}

  std::optional<std::string> bundleIdentifier() const override { return identifier_; }
  std::optional<platform::JSONValue> objectForInfoDictionaryKey(
      std::string_view key) const override {
    auto found = info_.find(key);
    if (found == info_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  void setIdentifier(std::optional<std::string> identifier) { identifier_ = std::move(identifier); }
  // Absent removes the key.
  void setInfoValue(const std::string& key, std::optional<platform::JSONValue> value) {
    if (value) {
      info_[key] = std::move(*value);
    } else {
      info_.erase(key);
    }
  }

  // The same, as a scenario changes the installed app, traced.
  void changeIdentifier(std::optional<std::string> identifier);
  void changeInfoValue(const std::string& key, std::optional<platform::JSONValue> value);

 private:
  Kernel& kernel_;
  std::optional<std::string> identifier_;
  std::map<std::string, platform::JSONValue, std::less<>> info_;
};

}  // namespace velto::sim
