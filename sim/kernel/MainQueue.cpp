/*
 * Binds each task to the current process's flag before posting it.
 */
#include "sim/kernel/MainQueue.h"

#include "sim/kernel/Kernel.h"

namespace velto::sim {

void SimMainQueue::async(std::function<void()> work) {
  kernel_.loop().post(kernel_.whileAppLives(std::move(work)));
}

}  // namespace velto::sim
