// Admission: what a request's header alone decides, before any of its body is read (the
// session it names, or its Basic credentials; failed logins slowed and counted).

#include <boost/beast/http/field.hpp>

#include "common/activity_log.h"
#include "common/text.h"
#include "srvmovil/rest/rest_server_impl.h"

namespace zb::rest {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kSessionExpiredBody =
    R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})";

// The session id of a request: query parameter "SESSIONID" or "sid" first, else the item
// "dssession" of the Pragma header (a comma-separated list).
std::string sessionIdOf(const HttpRequest::header_type& req, const std::vector<QueryParam>& query) {
  for (const QueryParam& p : query)
    if ((equalsNoCase(p.name, "SESSIONID") || equalsNoCase(p.name, "sid")) && !p.value.empty())
      return p.value;
  for (auto it = req.find(http::field::pragma); it != req.end(); ++it) {
    if (it->name() != http::field::pragma) break;
    std::string_view items = it->value();
    while (!items.empty()) {
      const std::size_t comma = items.find(',');
      std::string_view item = trim(items.substr(0, comma));
      items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && equalsNoCase(trim(item.substr(0, eq)), "dssession"))
        return std::string(trim(item.substr(eq + 1)));
    }
  }
  return {};
}

}  // namespace

HttpResponse sessionExpired() {
  HttpResponse res = jsonResponse(http::status::forbidden, std::string(kSessionExpiredBody));
  res.reason("Session has expired");
  return res;
}

HttpResponse loginRefused(bool userSent) {
  if (userSent) return HttpResponse{http::status::forbidden, 11};
  HttpResponse res{http::status::unauthorized, 11};
  res.set(http::field::www_authenticate, "Basic realm=\"REST\"");
  return res;
}

bool isRestVerb(http::verb verb) {
  return verb == http::verb::get || verb == http::verb::post || verb == http::verb::put ||
         verb == http::verb::delete_;
}

Admission RestServer::Impl::admit(const HttpRequest::header_type& req, const ParsedTarget& target,
                                  const std::string& address) {
  Admission admission;
  // Pages, files and the 501 answers read no body.
  if (target.path.kind != RestPath::Kind::Rest || !isRestVerb(req.method())) {
    admission.bodyWanted = false;
    return admission;
  }
  // A hook may block: with one, every call goes to a worker.
  if (!options.beforeCall && target.published) {
    const Binding* binding = findBinding(target.published->name);
    admission.quick = binding && binding->quick;
  }
  // A change of the REST credentials ends every session; the settings file's watch tells
  // whether there was one.
  const RestCredentials::Current current = credentials.current();
  endSessions(sessions.renew(current.generation));

  admission.sessionId = sessionIdOf(req, target.query);
  if (!admission.sessionId.empty()) {
    if (!sessions.contains(admission.sessionId)) admission.refusal = sessionExpired();
    return admission;
  }
  auto auth = req.find(http::field::authorization);
  BasicCredentials given = parseBasicAuthorization(
      auth == req.end() ? std::string_view() : std::string_view(auth->value()));
  if (authenticate(given, current)) {
    admission.login = Login{std::move(given.user), current.generation};
    return admission;
  }
  const LoginThrottle::Verdict verdict = throttle.failed(address);
  if (verdict.logLine) log(refusedLoginLine(given.user));
  admission.refusal = loginRefused(!given.user.empty());
  admission.delay = verdict.delay;
  return admission;
}

}  // namespace zb::rest
