// A page to serve, as data, whatever engine shows it: the front hands it to its back end, which
// serves it its own way (the simulated engine as a document, the real one as an HTML page that
// loads the script, through its proxy). The demo pages, `--page`, `use page`, `page serve` and
// `page scripted` all go this one way.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "sim/trace/Trace.h"
#include "sim/web/Document.h"
#include "sim/web/SourceMap.h"

namespace velto::sim {

struct PageSource {
  enum class Kind {
    // A JavaScript page: its code and the file it came from (which errors and the trace name).
    script,
    // The simulator's recording page: no script of its own, answering the app's scripts as
    // `WebEngine::setScriptAnswer` says. The real engine has none.
    scripted,
    // A document made by code (tests): the simulated engine's only.
    document,
  };

  Kind kind = Kind::script;
  std::string url;
  std::string source;  // script
  std::string file;    // script: as given (on the command line, or as the scenario wrote it)
  DocumentFactory document;
  // script: the source map its file names (`//# sourceMappingURL=`), read beside it; none when it
  // names none or the map could not be read.
  std::shared_ptr<const SourceMap> sourceMap;

  static PageSource script(std::string url, std::string source, std::string file) {
    return {Kind::script, std::move(url), std::move(source), std::move(file), nullptr};
  }
  static PageSource scripted(std::string url) {
    return {Kind::scripted, std::move(url), {}, {}, {}};
  }
  static PageSource made(std::string url, DocumentFactory factory) {
    return {Kind::document, std::move(url), {}, {}, std::move(factory)};
  }

  // What the trace says is served: script=FILE, page=scripted, page=document.
  TraceField what() const {
    switch (kind) {
      case Kind::script:
        return {"script", file};
      case Kind::scripted:
        return {"page", "scripted"};
      case Kind::document:
        break;
    }
    return {"page", "document"};
  }
};

}  // namespace velto::sim
