/*
 * Keeps one lazily made connection to dmisl that CallServiceLayer's callers share, and one
 * detached thread that runs posted work in order. A call holds the connection's mutex from
 * connecting to reply, so calls from several threads run one after another. The work queue has a
 * mutex of its own, so posting doesn't wait for a call in progress.
 */
#include "dmiapi/src/connection.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/log.h"
#include "servicelayer/wire/status.h"
#include "settings/state_directory.h"

namespace dmiapi {
namespace {

using nlohmann::json;

// A reply from dmisl takes milliseconds; this only keeps a wedged daemon from hanging us.
constexpr std::chrono::milliseconds kReplyTimeout(60000);

bool AutostartEnabled() {
  const char* value = std::getenv("NTORSA_DMISL_AUTOSTART");
  return value == nullptr || std::string(value) != "0";
}

// dmisl is installed next to the program that links us.
std::filesystem::path DaemonProgram() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / "dmisl";
}

struct SharedConnection {
  std::mutex mutex;
  std::unique_ptr<sl::wire::Client> client;  // guarded by mutex
};

// Allocated and never deleted, so no destructor runs at exit while another thread is still inside
// a call.
SharedConnection& Shared() {
  static SharedConnection* shared = new SharedConnection;  // used until exit
  return *shared;
}

struct CompletionThread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;  // guarded by mutex
  bool started = false;                    // guarded by mutex
};

// Never deleted either: the detached thread may still be waiting on this condition variable while
// the process exits.
CompletionThread& Completions() {
  static CompletionThread* completions = new CompletionThread;
  return *completions;
}

}  // namespace

std::unique_ptr<sl::wire::Client> ConnectToServiceLayer(bool may_start) {
  sl::wire::Client::Options options;
  if (may_start && AutostartEnabled()) options.autostart_program = DaemonProgram();
  std::string why;
  auto client = sl::wire::Client::Connect(ntorsa::settings::StateDirectory(), options, &why);
  if (!client) ntorsa::log::ReportWarning("dmiapi: " + why);
  return client;
}

std::uint32_t CallServiceLayer(const json& request, json* reply, bool may_start) {
  SharedConnection& shared = Shared();
  std::lock_guard lock(shared.mutex);
  // One new connection when the old one broke (dmisl restarted), no more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!shared.client) {
      shared.client = ConnectToServiceLayer(may_start);
      if (!shared.client) return sl::kStatusUnreachable;
    }
    std::string why;
    if (shared.client->Call(request, reply, &why, kReplyTimeout)) {
      // A reply that carries no status counts as ill-formed, not as success.
      return reply->value("status", sl::kStatusIllFormed);
    }
    // The failed connection is dropped, so the second pass, or the next caller, connects afresh.
    shared.client.reset();
    if (attempt == 1) ntorsa::log::ReportWarning("dmiapi: " + why);
  }
  return sl::kStatusUnreachable;
}

void PostCompletion(std::function<void()> work) {
  CompletionThread& completions = Completions();
  std::lock_guard lock(completions.mutex);
  completions.work.push_back(std::move(work));
  if (!completions.started) {
    completions.started = true;
    std::thread([&completions] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock wait(completions.mutex);
          // The predicate checks the queue before sleeping, so work posted before the thread got
          // here isn't missed.
          completions.wake.wait(wait, [&] { return !completions.work.empty(); });
          next = std::move(completions.work.front());
          completions.work.pop_front();
        }
        // Runs with the mutex released, so work may itself call PostCompletion; an exception
        // escaping it would end the process.
        next();
      }
    }).detach();
  }
  completions.wake.notify_one();
}

}  // namespace dmiapi
