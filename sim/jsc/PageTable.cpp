/*
 * Stores pages and 204 answers by `urls::pageKey`, or by the raw text when a URL has no key. Each
 * serving takes a rising serial, and a lookup marks the serial it found. `neverLoaded` compares
 * those marks with the required servings.
 */
#include "sim/jsc/PageTable.h"

#include <algorithm>
#include <utility>

#include "sim/web/Urls.h"

namespace velto::sim::jsc {

void PageTable::serve(const std::string& url, DocumentFactory factory) {
  pages_[urls::pageKey(url).value_or(url)] = Entry{std::move(factory), nextSerial_++};
}

void PageTable::serveRequired(const std::string& url, DocumentFactory factory, TraceField what) {
  // The serial the serving below takes.
  required_.push_back({{urls::normalize(url).value_or(url), std::move(what)}, nextSerial_});
  serve(url, std::move(factory));
}

void PageTable::serveNoContent(const std::string& url) {
  noContent_.insert(urls::pageKey(url).value_or(url));
}

bool PageTable::answersNoContent(const std::string& url) const {
  return noContent_.contains(urls::pageKey(url).value_or(url));
}

const DocumentFactory* PageTable::find(const std::string& url, bool mainFrame) {
  const auto key = urls::pageKey(url);
  if (mainFrame && key &&
      std::find(mainFrameLoads_.begin(), mainFrameLoads_.end(), *key) == mainFrameLoads_.end()) {
    mainFrameLoads_.push_back(*key);
  }
  const auto found = key ? pages_.find(*key) : pages_.end();
  if (found == pages_.end()) {
    return nullptr;
  }
  // Marks the serving, not the address: if required serial 1 is replaced by serial 2 before a
  // load, only 2 is marked and 1 stays listed.
  found_.insert(found->second.serial);
  // A later `serve` at this key overwrites the factory behind this pointer.
  return &found->second.factory;
}

std::vector<RequiredPage> PageTable::neverLoaded() const {
  std::vector<RequiredPage> out;
  for (const auto& required : required_) {
    if (!found_.contains(required.serial)) {
      out.push_back(required.page);
    }
  }
  return out;
}

}  // namespace velto::sim::jsc
