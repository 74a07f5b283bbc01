#include "sim/web/PageValue.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace velto::sim {

namespace {

// The value as a person reads it: a string as its text (the timeline quotes it), an element by its
// tag and id, other objects as JSON, and whatever cannot be shown so, as its own text.
constexpr std::string_view kWrapperHead = R"((() => {
  const describe = (v) => {
    if (typeof v === 'string') return v;
    if (typeof v === 'function') return 'function';
    if (typeof v === 'bigint') return String(v) + 'n';
    if (v === null || typeof v !== 'object') return Object.is(v, -0) ? '-0' : String(v);
    if (Object.prototype.toString.call(v) === '[object Promise]') return 'Promise';
    if (typeof Node !== 'undefined' && v instanceof Node) {
      return v.nodeType === 1 ? '<' + v.localName + (v.id ? '#' + v.id : '') + '>' : v.nodeName;
    }
    try {
      const text = JSON.stringify(v);
      if (text !== undefined) return text;
    } catch (e) {}
    return String(v);
  };
  let v;
  try {
    v = (0, eval)()";
constexpr std::string_view kWrapperTail = R"();
  } catch (e) {
    let text;
    try { text = String(e); } catch (_) { text = 'an exception that cannot be shown'; }
    return JSON.stringify({thrown: text});
  }
  let text;
  try { text = describe(v); } catch (_) { text = 'a value that cannot be shown'; }
  return JSON.stringify({truthy: !!v, value: text});
})())";

// `text` cut to at most `limit` bytes, on a character's boundary, marked when cut.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  text.resize(end);
  return text + "…";
}

}  // namespace

std::string toolEvaluationScript(std::string_view expression) {
  // The expression goes in as a string literal: no text of it can end the wrapper early.
  return std::string(kWrapperHead) + boost::json::serialize(boost::json::string(expression)) +
         std::string(kWrapperTail);
}

PageValue readToolAnswer(const ToolAnswer& answer, std::size_t limit) {
  if (!answer.json) {
    return {PageValue::Outcome::notRun, answer.why};
  }
  boost::system::error_code error;
  const auto parsed = boost::json::parse(*answer.json, error);
  const auto* object = error ? nullptr : parsed.if_object();
  if (object != nullptr) {
    if (const auto* thrown = object->if_contains("thrown"); thrown && thrown->is_string()) {
      return {PageValue::Outcome::thrown, cut(std::string(thrown->as_string()), limit)};
    }
    const auto* value = object->if_contains("value");
    const auto* truthy = object->if_contains("truthy");
    if (value && value->is_string() && truthy && truthy->is_bool()) {
      return {PageValue::Outcome::value, cut(std::string(value->as_string()), limit),
              truthy->as_bool()};
    }
  }
  // The page replaced what the wrapper relies on (JSON, String): its answer says nothing.
  return {PageValue::Outcome::notRun, "the page gave no readable answer"};
}

}  // namespace velto::sim
