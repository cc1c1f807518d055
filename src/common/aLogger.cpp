#include "common/aLogger.h"

#include <pthread.h>

#include <atomic>
#include <new>

struct aLoggerHandle {
  uint32_t identifier;
  aLoggerCallback callback;
  aFileRef file;
  pthread_t thread;
  std::atomic<bool> running;
  uint16_t check;
  // Set when the logger was destroyed from its own callback: the thread then
  // frees the handle itself once the callback has returned.
  std::atomic<bool> orphaned{false};
};

namespace {

constexpr uint16_t kLoggerCheck = 0xDEED;

bool valid(aLoggerRef logger) { return logger != nullptr && logger->check == kLoggerCheck; }

void _free(aLoggerHandle* logger) {
  aFile_Close(&logger->file);
  logger->check = 0;
  delete logger;
}

void* loggerThread(void* argument) {
  auto* logger = static_cast<aLoggerHandle*>(argument);
  while (logger->running.load(std::memory_order_acquire)) logger->callback(logger->file, logger->identifier);
  if (logger->orphaned.load(std::memory_order_acquire)) _free(logger);
  return nullptr;
}

}  // namespace

aLoggerRef aLogger_Create(uint32_t identifier, aLoggerCallback callback, const char* path) {
  if (callback == nullptr) return nullptr;
  aFileRef file = aFile_Open(path, aFileModeAppend);
  if (file == nullptr) return nullptr;
  auto* logger =
      new (std::nothrow) aLoggerHandle{identifier, callback, file, pthread_self(), {false}, kLoggerCheck, {false}};
  if (logger == nullptr) {
    aFile_Close(&file);
    return nullptr;
  }
  aFile_SetUnbuffered(file);
  return logger;
}

aErr aLogger_Enable(aLoggerRef logger) {
  if (!valid(logger)) return aErrParam;
  if (logger->running.load()) return aErrNone;
  logger->running.store(true);
  if (pthread_create(&logger->thread, nullptr, loggerThread, logger) != 0) {
    logger->running.store(false);
    logger->thread = pthread_self();
    return aErrResource;
  }
  return aErrNone;
}

aErr aLogger_Disable(aLoggerRef logger) {
  if (!valid(logger)) return aErrParam;
  if (!logger->running.load()) return aErrNone;
  if (pthread_equal(logger->thread, pthread_self())) return aErrNone;
  logger->running.store(false, std::memory_order_release);
  const int joined = pthread_join(logger->thread, nullptr);
  logger->thread = pthread_self();
  return joined == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLoggerRef* logger) {
  if (logger == nullptr || !valid(*logger)) return aErrNone;
  aLoggerRef handle = *logger;
  if (handle->running.load() && pthread_equal(handle->thread, pthread_self())) {
    // Destroyed from its own callback: the thread cannot join itself, and
    // freeing the handle here would pull it from under the running loop.
    // The loop ends when the callback returns and frees it there.
    *logger = nullptr;
    handle->check = 0;
    handle->orphaned.store(true, std::memory_order_release);
    pthread_detach(handle->thread);
    handle->running.store(false, std::memory_order_release);
    return aErrNone;
  }
  const aErr disabled = aLogger_Disable(handle);
  if (disabled != aErrNone) {
    aFile_Close(&handle->file);
    return disabled;
  }
  _free(handle);
  *logger = nullptr;
  return aErrNone;
}
