// The call pipeline: a request read whole in, its reply out, and no socket. It finds the
// session (or opens one for a login), applies the protocol's rules, binds the arguments and
// runs the method on a worker, under the session's call lock and the call's deadline.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <span>

#include "common/system.h"
#include "common/text.h"
#include "srvmovil/rest/request_metrics.h"
#include "srvmovil/rest/rest_server_impl.h"

namespace zb::rest {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A call that held this much gives the heap's free memory back when it ends.
constexpr std::uint64_t kLargeRequest = 16 << 20;

// A call registered for the deadline check while it runs.
class RunningCallScope {
 public:
  RunningCallScope(RestServer::Impl& server, const SessionPtr& session, std::string_view method)
      : server_(server), session_(session.get()) {
    std::lock_guard lock(server_.runningMutex);
    auto& call = server_.running[session_];
    call = {session, method, Clock::now(), {}, RestServer::Impl::RunningCall::Stage::Running};
    // Past the stop's grace, a call that begins is cancelled at once.
    if (server_.cancelEveryCall) {
      call.stage = RestServer::Impl::RunningCall::Stage::Cancelled;
      call.cancelled = call.started;
      session->metodos.cancelRunningCall(false);
    }
  }
  ~RunningCallScope() {
    std::lock_guard lock(server_.runningMutex);
    server_.running.erase(session_);
  }
  RunningCallScope(const RunningCallScope&) = delete;
  RunningCallScope& operator=(const RunningCallScope&) = delete;

 private:
  RestServer::Impl& server_;
  const Session* session_;
};

}  // namespace

HttpResponse textResponse(http::status status, std::string_view text) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  return res;
}

HttpResponse jsonResponse(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

void RestServer::Impl::handle(CallRequest request, bool quick, Done done) {
  auto run = [this, request = std::make_shared<CallRequest>(std::move(request)),
              done = std::move(done)](bool onConnectionThread) mutable {
    try {
      process(std::move(request), onConnectionThread, done);
    } catch (const std::exception& e) {
      done(textResponse(http::status::internal_server_error, e.what()));
    }
  };
  // Handing a call that touches nothing to a worker and its reply back would cost more than
  // the call itself.
  if (quick)
    run(true);
  else
    asio::post(workers, [run = std::move(run)]() mutable { run(false); });
}

void RestServer::Impl::process(std::shared_ptr<CallRequest> request, bool onConnectionThread,
                               Done done) {
  const HttpRequest& req = request->message;
  const ParsedTarget& target = request->target;
  const RestPath& path = target.path;
  if (path.kind == RestPath::Kind::NotContext) {
    done(options.webHandler ? options.webHandler(req)
                            : ServerReply(textResponse(http::status::not_found, "Not Found")));
    return;
  }
  if (!isRestVerb(req.method())) {
    done(textResponse(http::status::not_implemented,
                      "Command " + std::string(req.method_string()) +
                          " in request is not supported. Accepted commands are: GET, POST, PUT "
                          "and DELETE"));
    return;
  }
  if (path.kind == RestPath::Kind::OtherProtocol) {
    done(textResponse(http::status::not_implemented,
                      "Specified protocol in request " + path.protocol +
                          " is not supported. Current supported protocols are: rest, json, "
                          "tunnel"));
    return;
  }

  // The header has been judged already (admit): the id named a live session, or the
  // credentials passed. Both are checked again here, as the body may have taken a while.
  SessionPtr session;
  if (!request->sessionId.empty()) {
    session = sessions.acquire(request->sessionId);
    if (!session) {
      done(sessionExpired());
      return;
    }
  } else {
    const std::optional<Login>& login = request->login;
    if (!login || login->generation != credentials.current().generation) {
      done(loginRefused(true));
      return;
    }
    SessionTable::Created created =
        sessions.create(login->user, {std::string(rolIdentificado)}, true, login->generation);
    session = std::move(created.session);
    if (created.evicted) endSessions({std::move(created.evicted)});
  }

  auto fail = [&](const std::string& message) {
    finish(session, jsonResponse(http::status::internal_server_error, errorEnvelope(message)),
           done);
  };
  if (path.segments.size() < 2 || path.segments[0].empty() || path.segments[1].empty())
    return fail("Invalid request format. /className/methodName and eventual parameters expected.");
  const std::string& className = path.segments[0];
  if (className != kClassName) return fail(className + " class not found in the server class list");
  const MethodSpec* published = target.published;
  if (!published) return fail(target.methodName + " method not found in the server method list");

  // Authorize: only "Identificado" is ever declared, and no method denies a role.
  if (published->requiresRole && std::find(session->roles.begin(), session->roles.end(),
                                           rolIdentificado) == session->roles.end())
    return fail(session->user + " is not authorized to perform the requested action.");

  // Every entry has its binding (the registry's test checks both ways); this answer guards a
  // build that would ship one without it.
  const Binding* binding = findBinding(published->name);
  if (!binding)
    return fail(std::string(published->name) + " is not available in this version of the server");

  // Runs here, on this worker: a second hand-over would cost more than the rare wait for
  // another call of the same session, which the instance's lock serialises.
  call(session, binding->handler, std::move(request), onConnectionThread, std::move(done));
}

void RestServer::Impl::call(const SessionPtr& session, MethodHandler handler,
                            std::shared_ptr<CallRequest> request, bool onConnectionThread,
                            Done done) {
  std::unique_lock lock(session->metodos.callLock(), std::defer_lock);
  if (onConnectionThread && !lock.try_lock()) {
    // Another call of the session runs: waiting for it is a worker's job.
    asio::post(workers, [this, session, handler, request = std::move(request),
                         done = std::move(done)]() mutable {
      call(session, handler, std::move(request), false, std::move(done));
    });
    return;
  }
  if (!lock.owns_lock()) lock.lock();
  const MethodSpec& published = *request->target.published;
  HttpRequest& req = request->message;
  const std::vector<QueryParam>& query = request->target.query;
  bool streamAsJson = false;
  for (const QueryParam& p : query)
    if (equalsNoCase(p.name, "json")) streamAsJson = equalsNoCase(trim(p.value), "true");
  ServerReply reply;
  HttpResponse& res = reply.message;
  std::uint64_t heldAtMost = 0;
  {
    session->metodos.beginCall(Clock::now() + options.callDeadline);
    RunningCallScope scope(*this, session, published.name);
    // What the call makes of its body (the parsed JSON, decoded and inflated data sets) counts
    // against the memory budget while the call runs, on top of the body's own hold.
    CallMemoryScope memoryScope(memory, std::move(request->bodyMemory), req.body().size());
    try {
      if (options.beforeCall) options.beforeCall(published.name);
      auto contentType = req.find(http::field::content_type);
      std::string body = effectiveBody(
          req.method(), std::move(req.body()),
          contentType == req.end() ? std::string_view() : std::string_view(contentType->value()),
          query);
      const MethodArgs args = bindArguments(
          published, std::span<const std::string>(request->target.path.segments).subspan(2),
          std::move(body));
      MethodResult result = handler(session->metodos, args);
      session->metodos.endCall();
      const http::status ok =
          req.method() == http::verb::put ? http::status::created : http::status::ok;
      if (auto* file = std::get_if<StreamFile>(&result); file && !streamAsJson) {
        res = HttpResponse{ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        reply.openFile = std::move(file->file);
      } else {
        res = jsonResponse(ok, resultEnvelope(result));
      }
    } catch (const std::exception& e) {
      recordCallFailure(e);
      session->metodos.endCall();
      res = jsonResponse(http::status::internal_server_error, errorEnvelope(e.what()));
    }
    heldAtMost = memoryScope.peak();
  }
  lock.unlock();
  finish(session, std::move(reply), done);
  // After the reply is handed over: trimming the heap can take milliseconds.
  if (heldAtMost >= kLargeRequest) returnFreeMemoryToSystem();
}

void RestServer::Impl::finish(const SessionPtr& session, ServerReply reply, const Done& done) {
  const long long expiresIn = sessions.release(session);
  reply.message.set(http::field::pragma,
                    "dssession=" + session->id + ",dssessionexpires=" + std::to_string(expiresIn));
  done(std::move(reply));
}

}  // namespace zb::rest
