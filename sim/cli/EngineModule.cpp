#include "sim/cli/EngineModule.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <string_view>
#include <system_error>

#include "EngineAbi.h"

namespace velto::sim::cli {

namespace {

constexpr const char* kModuleFile = "libvelto-webkit-engine.so";

// What dlopen said, which names the file first; the file is put first when it does not.
std::string loadError(const std::filesystem::path& file) {
  const char* said = dlerror();
  std::string why = said != nullptr ? said : "cannot be loaded";
  const auto named = file.string() + ": ";
  return why.starts_with(named) ? why : named + why;
}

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
  const auto folders = engineModuleFolders();
  if (folders.empty()) {
    *why = "/proc/self/exe: cannot tell where the binary is";
    return nullptr;
  }
  std::filesystem::path file;
  for (const auto& folder : folders) {
    std::error_code error;
    if (std::filesystem::exists(folder / kModuleFile, error)) {
      file = folder / kModuleFile;
      break;
    }
  }
  if (file.empty()) {
    *why = fmt::format("{}: not in {} nor in {}", kModuleFile, folders[0].string(),
                       folders[1].string());
    return nullptr;
  }
  // Every symbol now, so that a module from another build that needs what this binary lacks fails
  // here, with its name, rather than in the middle of a run. The module is never closed.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *why = loadError(file);
    return nullptr;
  }
  using Entry = const webkit::EngineFunctions* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, VELTO_ENGINE_ENTRY));
  if (entry == nullptr) {
    *why = fmt::format("{}: not the real engine's module (it has no {})", file.string(),
                       VELTO_ENGINE_ENTRY);
    return nullptr;
  }
  const auto* functions = entry();
  const std::string_view key = functions != nullptr && functions->abi != nullptr
                                   ? std::string_view(functions->abi)
                                   : std::string_view("none");
  if (key != VELTO_ENGINE_ABI) {
    *why = fmt::format(
        "{}: made by another build (its key {}, this binary's {}); build or install the two "
        "together",
        file.string(), key, VELTO_ENGINE_ABI);
    return nullptr;
  }
  return functions;
}

}  // namespace velto::sim::cli
