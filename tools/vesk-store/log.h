// The server's logger: the program's one line layout, written to standard error so that
// standard output carries only the ready line.
#pragma once

#include "common/logger.h"

namespace veskfs::store {

// Sets the level; called once by main before any thread starts.
void InitLog(uint32_t level);
logger::LogHandle& Log();

}  // namespace veskfs::store

#define STORE_DEBUG(...) VESKFS_LOG(::veskfs::store::Log(), ::veskfs::logger::kDebug, __VA_ARGS__)
#define STORE_INFO(...) VESKFS_LOG(::veskfs::store::Log(), ::veskfs::logger::kInfo, __VA_ARGS__)
#define STORE_WARN(...) VESKFS_LOG(::veskfs::store::Log(), ::veskfs::logger::kWarning, __VA_ARGS__)
#define STORE_ERROR(...) VESKFS_LOG(::veskfs::store::Log(), ::veskfs::logger::kError, __VA_ARGS__)
