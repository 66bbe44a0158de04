/*
 * Starts a pthread with a chosen stack size, passing its name and body through a heap-allocated
 * Start. The starter owns that block until pthread_create succeeds, then the new thread does.
 * running_ tells whether the handle still has to be joined or detached, so a second join or detach
 * does nothing.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>

namespace zimbrel::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* run(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Linux allows 16 bytes with the closing zero; a longer name would be refused whole, not
  // shortened.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  auto body = std::move(start->body);
  // Frees the block before the body runs, as the body may last as long as the process.
  start.reset();
  body();
  return nullptr;
}

}  // namespace

std::expected<NamedThread, std::error_code> NamedThread::start(std::string name, std::size_t stack_size,
                                                               std::function<void()> body) {
  pthread_attr_t attributes;
  if (int failed = pthread_attr_init(&attributes)) return std::unexpected(std::error_code(failed, std::generic_category()));
  int failed = pthread_attr_setstacksize(&attributes, stack_size);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t handle{};
  if (failed == 0) failed = pthread_create(&handle, &attributes, &run, start.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) return std::unexpected(std::error_code(failed, std::generic_category()));
  start.release();  // the thread owns it now
  NamedThread thread;
  thread.handle_ = handle;
  thread.running_ = true;
  return thread;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
  if (!running_) return;
  pthread_join(handle_, nullptr);
  running_ = false;
}

}  // namespace zimbrel::platform

namespace zimbrel::platform {

void NamedThread::detach() {
  if (!running_) return;
  pthread_detach(handle_);
  running_ = false;
}

}  // namespace zimbrel::platform
