/*
 * Keeps one live session for the runs of a target and ends the process on a broken property.
 * AcquireSession returns the stored session until the name changes or it has served reloadEvery
 * runs. It then builds a new one in a fixed order: platform defaults, beforeStart, image load and
 * start, afterStart. FuzzFailure calls the installed handler first and aborts if that returns.
 */
#include "Fuzz/Harness/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::fuzz {

namespace {
FailureHandler gFailureHandler;
std::unique_ptr<Session> gSession;
std::string gSessionName;
}  // namespace

void FuzzFailure(const std::string &message) {
  if (gFailureHandler) {
    gFailureHandler(message);
    // The handler records the failure; the run cannot go on past a broken
    // property, so it ends here in any case.
  }
  std::fprintf(stderr, "\n==pelorin-fuzz== property violated: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void SetFailureHandler(FailureHandler handler) {
  gFailureHandler = std::move(handler);
}

void EndSession() {
  gSession.reset();
  gSessionName.clear();
}

Session &AcquireSession(std::string_view name, const SessionSetup &setup) {
  // The old session is destroyed before the new platform is constructed, so two platforms never
  // exist side by side.
  if (gSession && (gSessionName != name || gSession->runs >= setup.reloadEvery)) {
    EndSession();
  }
  if (!gSession) {
    host::PlatformOptions options;
    options.trace = false;
    auto session = std::make_unique<Session>(options);
    session->keepRecords = setup.keepRecords;
    // The listener keeps this pointer; it stays valid because moving the unique_ptr into gSession
    // does not move the Session.
    Session *raw = session.get();
    session->platform.AddStatusCodeListener([raw](const host::StatusCodeRecord &record) {
      if (raw->keepRecords) {
        raw->records.push_back(record);
      }
    });
    host::ConfigureDefaultPlatform(session->platform, session->resources);
    if (setup.beforeStart) {
      setup.beforeStart(*session);
    }
    session->image = &session->platform.LoadImage(setup.variant);
    session->image->KeepLoadedOnError(true);
    session->image->Start();
    if (setup.afterStart) {
      setup.afterStart(*session);
    }
    session->records.clear();
    gSession = std::move(session);
    gSessionName = std::string(name);
  }
  gSession->runs++;
  // The platform keeps every record it receives; the runs need none of
  // the earlier ones.
  gSession->platform.ClearStatusCodes();
  return *gSession;
}

uint8_t *SessionMemory(Session &session, size_t size, uint8_t fill) {
  // Held through a pointer, so the mapped bytes stay in place when the list of buffers grows.
  auto buffer = std::make_unique<std::vector<uint8_t>>(size, fill);
  uint8_t *data = buffer->data();
  session.platform.MapRegion(data, size);
  session.resources.memory.push_back(std::move(buffer));
  return data;
}

}  // namespace pelorin::fuzz
