/*
 * Keeps one flag pointer per thread; a scope saves the pointer it finds and restores it, so nested
 * scopes must end in reverse order.
 */
#include "Metadata/Core/ReadCancellation.h"

namespace Trellum::Audio {
namespace {

thread_local const std::atomic<bool>* tCancelled = nullptr;

}  // namespace

ReadCancellationScope::ReadCancellationScope(const std::atomic<bool>& cancelled) : outer(tCancelled) {
    tCancelled = &cancelled;
}

ReadCancellationScope::~ReadCancellationScope() { tCancelled = outer; }

bool ReadCancellationScope::Cancelled() { return tCancelled && tCancelled->load(std::memory_order_relaxed); }

}  // namespace Trellum::Audio
