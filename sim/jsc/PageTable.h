// The simulated engine's page table: which page each address serves, and which pages the run
// was meant to load and never did.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/trace/Trace.h"
#include "sim/web/Backend.h"
#include "sim/web/Document.h"

namespace velto::sim::jsc {

// Documents by normalised URL (query and fragment ignored). The table also keeps what loads
// looked up, so that a page served for the run and never loaded can be named.
class PageTable {
 public:
  // A later page at the same address replaces the earlier one.
  void serve(const std::string& url, DocumentFactory factory);
  // The same, for a page the run must load: `neverLoaded` names it until a load finds it (not
  // one that replaced it).
  void serveRequired(const std::string& url, DocumentFactory factory, TraceField what);
  // Loads of `url` are answered 204 No Content: they bring no document.
  void serveNoContent(const std::string& url);
  bool answersNoContent(const std::string& url) const;
  // The page served at `url`, if any, for a load of it in the main frame or in a subframe.
  const DocumentFactory* find(const std::string& url, bool mainFrame);

  // The required pages no load found, in the order served.
  std::vector<RequiredPage> neverLoaded() const;
  // The addresses main-frame loads looked up (served or not), as the table keys them: each once,
  // in the order first loaded.
  const std::vector<std::string>& mainFrameLoads() const { return mainFrameLoads_; }

 private:
  struct Entry {
    DocumentFactory factory;
    std::uint64_t serial = 0;  // which serving this is: a page that replaced another is not it
  };
  struct Required {
    RequiredPage page;
    std::uint64_t serial = 0;
  };

  std::map<std::string, Entry> pages_;
  std::set<std::string> noContent_;
  std::uint64_t nextSerial_ = 1;
  // The servings a load found.
  std::set<std::uint64_t> found_;
  std::vector<Required> required_;
  std::vector<std::string> mainFrameLoads_;
};

}  // namespace velto::sim::jsc
