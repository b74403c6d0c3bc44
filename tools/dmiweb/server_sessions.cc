// WebServer's credentials: bearer tokens, sessions, Basic authentication; the session service.
#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "tools/dmiweb/server_impl.h"

namespace dmiweb {

bool WebServer::Impl::Authorize(const httplib::Request& request, httplib::Response& response,
                                Call* call) {
  std::string session_token = request.get_header_value("X-Auth-Token");
  std::string authorization = request.get_header_value("Authorization");
  // An X-Auth-Token decides alone: when it matches no session, the Authorization header is not
  // tried as a fallback.
  if (!session_token.empty()) {
    if (auto session = sessions->Find(session_token)) {
      // A session ends with the token it was opened with.
      Rights now = std::min(session->rights, tokens->RightsOfDigest(session->login));
      // Rights are worked out afresh on each request as the lower of the session's and its login
      // token's present ones. A write session whose token now grants read can only read; when
      // nothing is left, the session is closed and the request ends in the 401 below.
      if (now == Rights::kNone) sessions->Close(session->id);
      call->rights = now;
      call->session = session->id;
    }
  } else if (authorization.rfind("Basic ", 0) == 0) {
    // With Basic authentication off, the credentials are not even decoded and no rights are given
    // here.
    if (settings.basic_auth) call->rights = BasicRights(authorization.substr(6));
  } else {
    call->rights = tokens->Authorize(authorization);
  }
  if (call->rights != Rights::kNone) return true;
  // Basic is offered only when it is on, since a browser answers that challenge by asking the user
  // for a password.
  response.set_header("WWW-Authenticate", settings.basic_auth
                                              ? "Bearer realm=\"dmiweb\", Basic realm=\"dmiweb\""
                                              : "Bearer realm=\"dmiweb\"");
  SendError(response, 401, "NoValidSession",
            "a bearer token, a session's X-Auth-Token" +
                std::string(settings.basic_auth ? " or Basic credentials" : "") + " is needed");
  return false;
}

Rights WebServer::Impl::BasicRights(const std::string& encoded) {
  // Padded base64 comes in groups of four characters; the length limit also keeps the cast to int
  // below in range.
  if (encoded.empty() || encoded.size() > 1024 || encoded.size() % 4 != 0) return Rights::kNone;
  std::string decoded(encoded.size() / 4 * 3 + 1, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
  if (length < 0) return Rights::kNone;
  // EVP_DecodeBlock counts the padding's bytes too.
  std::size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
  // For "u:ab", four bytes, the base64 has eight characters with two "=" at the end: the decoder
  // reports 6 and 6 - 2 leaves 4. Without this, zero bytes would stay at the end of the token and
  // it would not match.
  decoded.resize(static_cast<std::size_t>(length) - std::min<std::size_t>(padding, 2));
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return Rights::kNone;
  // The split is at the first colon, so a token may itself contain colons. The user name is not
  // looked at. std::min relies on Rights being ordered from none to write.
  return std::min(tokens->AuthorizeToken(std::string_view(decoded).substr(colon + 1)),
                  settings.login_rights);
}

void WebServer::Impl::SessionServiceRoot(Call& call) {
  SendJson(call.response, 200, redfish::SessionService(sessions->idle_timeout()));
}

void WebServer::Impl::SessionList(Call& call) {
  SendJson(call.response, 200, redfish::Sessions(sessions->List()));
}

void WebServer::Impl::SessionOne(Call& call) {
  auto session = sessions->Get(call.ids[0]);
  if (!session) return NotFound(call.response);
  SendJson(call.response, 200, redfish::Session(*session));
}

void WebServer::Impl::Logout(Call& call) {
  // A caller without a session has session 0, which no path id can equal, as those start at 1; it
  // therefore needs write rights.
  if (call.session != call.ids[0] && call.rights != Rights::kWrite) {
    return SendError(call.response, 403, "InsufficientPrivilege",
                     "only the session itself or a write token can end it");
  }
  if (!sessions->Close(call.ids[0])) return NotFound(call.response);
  call.response.status = 204;
}

void WebServer::Impl::Login(Call& call) {
  json body;
  if (!ParseJsonBody(call.request, call.response, &body)) return;
  for (const auto& [name, value] : body.items()) {
    if (name != "UserName" && name != "Password") {
      return SendError(call.response, 400, "PropertyUnknown", "unknown property " + name);
    }
  }
  // A missing property becomes null here and fails the string tests below. Adding Password leaves
  // the reference to UserName valid, because the object is a map.
  const json& user = body["UserName"];
  const json& password = body["Password"];
  if (!user.is_string() || !password.is_string() || user.get<std::string>().empty() ||
      user.get<std::string>().size() > 64 ||
      user.get<std::string>().find_first_of("\r\n\t") != std::string::npos) {
    return SendError(call.response, 400, "PropertyMissing",
                     "UserName (1 to 64 characters) and Password are strings");
  }
  std::string secret = password.get<std::string>();
  // The password is itself a token, and login_rights caps what it gives: a write token under a
  // read cap opens a read session.
  Rights rights = std::min(tokens->AuthorizeToken(secret), settings.login_rights);
  if (rights == Rights::kNone) {
    return SendError(call.response, 401, "NoValidSession",
                     "the password is not a token of this service");
  }
  std::string token;
  // The digest of the login token goes along so that Authorize can look up that token's present
  // rights on later requests.
  auto session = sessions->Open(user.get<std::string>(), rights, TokenFile::Digest(secret), &token);
  if (!session) {
    return SendError(call.response, 503, "SessionLimitExceeded",
                     "as many sessions are open as may be; end one, or wait until one times out");
  }
  call.response.set_header("X-Auth-Token", token);
  call.response.set_header("Location", redfish::SessionPath(session->id));
  SendJson(call.response, 201, redfish::Session(*session));
}

bool WebServer::Impl::AcceptableBody(const httplib::Request& request, httplib::Response& response) {
  std::string type = request.get_header_value("Content-Type");
  // Only the start is compared, so "application/json; charset=utf-8" passes as well.
  if (type.rfind("application/json", 0) != 0) {
    SendError(response, 415, "MalformedJSON", "send application/json");
    return false;
  }
  if (request.body.size() > kMaxBody) {
    SendError(response, 413, "MalformedJSON", "the body is too large");
    return false;
  }
  return true;
}

bool WebServer::Impl::ParseJsonBody(const httplib::Request& request, httplib::Response& response,
                                    json* body) {
  if (!AcceptableBody(request, response)) return false;
  *body = json::parse(request.body, nullptr, false);
  // Parsing is told not to throw: broken JSON gives a discarded value, which is not an object, so
  // it is refused here together with arrays and plain values.
  if (!body->is_object()) {
    SendError(response, 400, "MalformedJSON", "the body is a JSON object");
    return false;
  }
  return true;
}

}  // namespace dmiweb
