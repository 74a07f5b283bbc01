// Linked into a test that runs the command line in process: its --push-endpoint uses the push
// endpoint's code linked into the test, as no module lies beside a test's binary.
#include "sim/cli/EngineModule.h"
#include "sim/push/PushEndpointEntry.h"

namespace {

const bool linked = [] {
  velto::sim::cli::linkPushEndpoint(velto_push_endpoint());
  return true;
}();

}  // namespace
