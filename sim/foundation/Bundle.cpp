#include "sim/foundation/Bundle.h"

#include <boost/json/serialize.hpp>

#include "sim/kernel/Kernel.h"
#include "sim/trace/EventNames.h"
#include "sim/trace/TraceText.h"

namespace velto::sim {

void SimBundle::changeIdentifier(std::optional<std::string> identifier) {
  if (identifier) {
    kernel_.log(area::bundle, Direction::world, event::bundle::identifierIs, {{"id", *identifier}});
  } else {
    kernel_.log(area::bundle, Direction::world, event::bundle::noIdentifier);
  }
  setIdentifier(std::move(identifier));
}

void SimBundle::changeInfoValue(const std::string& key, std::optional<platform::JSONValue> value) {
  if (!value) {
    kernel_.log(area::bundle, Direction::world, event::bundle::infoValueRemoved, {{"key", key}});
  } else {
    // Text is shown as text, any other JSON value as JSON, so that "true" and true differ.
    kernel_.log(area::bundle, Direction::world, event::bundle::infoValueIs,
                {{"key", key},
                 value->is_string() ? TraceField{"text", std::string(value->as_string())}
                                    : TraceField{"value", boost::json::serialize(*value)}});
  }
  setInfoValue(key, std::move(value));
}

}  // namespace velto::sim
