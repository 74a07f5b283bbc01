#include "sim/cli/EngineModule.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <system_error>

#include "EngineAbi.h"

namespace velto::sim::cli {

namespace {

// What dlopen said, which names the file first; the file is put first when it does not.
std::string loadError(const std::filesystem::path& file) {
  const char* said = dlerror();
  std::string why = said != nullptr ? said : "cannot be loaded";
  const auto named = file.string() + ": ";
  return why.starts_with(named) ? why : named + why;
}

// A module and what it must hand over.
struct ModuleKind {
  const char* file;   // libvelto-….so
  const char* entry;  // its entry point
  const char* name;   // "the real engine's module", for the line that refuses another library
};

// The entry's result of the first module of `kind` in the folders; its first member is the key of
// the build that made it, which must be this binary's.
const void* loadModule(const ModuleKind& kind, std::string* why) {
  const auto folders = engineModuleFolders();
  if (folders.empty()) {
    *why = "/proc/self/exe: cannot tell where the binary is";
    return nullptr;
  }
  std::filesystem::path file;
  for (const auto& folder : folders) {
    std::error_code error;
    if (std::filesystem::exists(folder / kind.file, error)) {
      file = folder / kind.file;
      break;
    }
  }
  if (file.empty()) {
    *why =
        fmt::format("{}: not in {} nor in {}", kind.file, folders[0].string(), folders[1].string());
    return nullptr;
  }
  // Every symbol now, so that a module from another build that needs what this binary lacks fails
  // here, with its name, rather than in the middle of a run. The module is never closed.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *why = loadError(file);
    return nullptr;
  }
  using Entry = const void* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kind.entry));
  if (entry == nullptr) {
    *why = fmt::format("{}: not {} (it has no {})", file.string(), kind.name, kind.entry);
    return nullptr;
  }
  // Both modules' functions begin with the key, a `const char*`.
  const void* functions = entry();
  const char* const* abi = static_cast<const char* const*>(functions);
  const std::string_view key =
      abi != nullptr && *abi != nullptr ? std::string_view(*abi) : std::string_view("none");
  if (key != VELTO_ENGINE_ABI) {
    *why = fmt::format(
        "{}: made by another build (its key {}, this binary's {}); build or install the two "
        "together",
        file.string(), key, VELTO_ENGINE_ABI);
    return nullptr;
  }
  return functions;
}

const PushEndpointFunctions* linkedPushEndpoint = nullptr;

}  // namespace

std::vector<std::filesystem::path> engineModuleFolders() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  const auto bin = self.parent_path();
  return {bin, bin.parent_path() / "lib" / "velto-vavo"};
}

const webkit::EngineFunctions* loadWebKitEngine(std::string* why) {
  static_assert(offsetof(webkit::EngineFunctions, abi) == 0);
  return static_cast<const webkit::EngineFunctions*>(loadModule(
      {"libvelto-webkit-engine.so", VELTO_ENGINE_ENTRY, "the real engine's module"}, why));
}

const PushEndpointFunctions* loadPushEndpoint(std::string* why) {
  if (linkedPushEndpoint != nullptr) {
    return linkedPushEndpoint;
  }
  static_assert(offsetof(PushEndpointFunctions, abi) == 0);
  return static_cast<const PushEndpointFunctions*>(loadModule(
      {"libvelto-push-endpoint.so", VELTO_PUSH_ENDPOINT_ENTRY, "the push endpoint's module"}, why));
}

void linkPushEndpoint(const PushEndpointFunctions* functions) {
  linkedPushEndpoint = functions;
}

const jsc::JscEngineFunctions* loadJscEngine(std::string* why) {
  static_assert(offsetof(jsc::JscEngineFunctions, abi) == 0);
  return static_cast<const jsc::JscEngineFunctions*>(loadModule(
      {"libvelto-jsc-engine.so", VELTO_JSC_ENGINE_ENTRY, "the simulated engine's module"}, why));
}

const scenario::LineEditorFunctions* loadLineEditor(std::string* why) {
  static_assert(offsetof(scenario::LineEditorFunctions, abi) == 0);
  return static_cast<const scenario::LineEditorFunctions*>(loadModule(
      {"libvelto-line-editor.so", VELTO_LINE_EDITOR_ENTRY, "the line editor's module"}, why));
}

}  // namespace velto::sim::cli
