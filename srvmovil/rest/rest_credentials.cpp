/*
 * Caches the REST user and password, rereading the settings only after the watched file changes,
 * and checks Basic credentials against them. It also turns user names into text that is fit to
 * log. current() holds the only state, under its own mutex.
 */
#include "srvmovil/rest/rest_credentials.h"

#include "common/connection_settings.h"
#include "common/text.h"
#include "srvmovil/wire/envelope.h"

namespace zb::rest {
namespace {

// Compares without stopping at the first difference, so timing tells nothing of the secret.
bool sameSecret(std::string_view a, std::string_view b) {
  // A length mismatch sets a bit up front, and missing bytes of b compare against 0, so the loop
  // runs over all of a either way; "ab" against "abc" ends false.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

}  // namespace

RestCredentials::Current RestCredentials::current() {
  std::lock_guard lock(mutex_);
  // A change during the read below shows at the next call.
  if (!watch_.changed(settingsStore().file()) && loaded_) return current_;
  Current read;
  try {
    const ConnectionSettings settings = leerClavesConexion();
    read.user = settings.UsuarioREST;
    read.password = settings.PassREST;
    read.readable = true;
  } catch (const std::exception&) {
    read.readable = false;
  }
  // An unreadable file refuses logins but ends no session: it may be half-edited by hand.
  if (read.readable) {
    // Adds one only when a previous good read differs: the first load stays at 0, and the values
    // kept through an unreadable spell are what a later read is compared with.
    read.generation = current_.generation + (loaded_ && (read.user != current_.user ||
                                                         read.password != current_.password));
  } else {
    read.user = current_.user;
    read.password = current_.password;
    read.generation = current_.generation;
  }
  loaded_ = loaded_ || read.readable;
  current_ = std::move(read);
  return current_;
}

BasicCredentials parseBasicAuthorization(std::string_view header) {
  header = trim(header);
  // The size test guarantees that substr(6) stays in range; the scheme name matches in any case.
  if (header.size() < 6 || !startsWithNoCase(header, "Basic ")) return {};
  std::string decoded;
  try {
    decoded = base64Decode(trim(header.substr(6)));
  } catch (const std::exception&) {
    return {};
  }
  const std::size_t colon = decoded.find(':');
  // Splits at the first colon only, so "u:x:y" gives user u and password x:y; with no colon, the
  // whole text is the user and the password is empty.
  if (colon == std::string::npos) return {decoded, {}};
  return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool authenticate(const BasicCredentials& given, const RestCredentials::Current& settings) {
  return settings.readable && given.user == settings.user &&
         sameSecret(given.password, settings.password);
}

std::string printableUser(std::string_view user) {
  std::string out(user);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return out;
}

std::string refusedLoginLine(std::string_view user) {
  return "Error al autentificar usuario:\x13" + printableUser(user) +
         "\x13"
         "Desconocido";
}

}  // namespace zb::rest
