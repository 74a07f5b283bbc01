// Velto Vavo's pack for the simulated phone: the demo web application and scenario (demo/) and
// the bridge contract's checker (pack/contract/). Linking this library registers it for the app's
// bundle identifier, where the command line finds it; tests and tools may name it directly.
#pragma once

#include "sim/kernel/AppPack.h"

namespace velto::pack {

const sim::AppPack& veltoVavoPack();

}  // namespace velto::pack
