/*
 * Gathers the service's figures into a StatusFigures and renders them as a self-refreshing HTML
 * page or as one JSON object. collectStatus reads the settings, the metrics counters, the latency
 * histogram, the count of database attachments and the tail of the activity log. A failure to read
 * the settings only changes the database text; every other figure is still filled.
 * statusApplication turns the page's "app=N" query into the index that both renderers use to add
 * the application's suffix to the QR payloads.
 */
#include "srvmovil/rest/status_page.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <fstream>
#include <map>

#include "common/activity_log.h"
#include "common/connection_settings.h"
#include "common/db/firebird.h"
#include "common/system.h"
#include "common/text.h"
#include "srvmovil/qr/qr_code.h"
#include "srvmovil/version.h"
#include "srvmovil/web/web.h"

namespace zb::rest {

namespace json = boost::json;

namespace {

// The last `count` lines of the log file, read from its end only.
std::vector<std::string> lastLines(const std::filesystem::path& file, std::size_t count) {
  // A missing or unreadable file gives an empty list, so the page shows an empty log.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Reads at most the last 64 KiB. A 200 KiB file is read from byte 137216, while a 10 KiB file is
  // read whole from 0.
  const std::streamoff from = std::max<std::streamoff>(0, size - 64 * 1024);
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // When the read starts mid-file, the text before the first newline is a fragment of a line, so
  // it is skipped.
  if (from > 0) pos = text.find('\n') + 1;  // the first line was cut
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // The file is opened in binary mode, so CRLF endings keep their '\r'; it is stripped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // A trailing newline leaves pos equal to the size, so no empty last line is added.
    pos = end + 1;
  }
  // Keeps only the newest `count` lines, still oldest first.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

// Seconds in, milliseconds out, with one decimal: 0.0123 gives "12.3 ms". NaN (no calls yet) gives
// "-".
std::string milliseconds(double seconds) {
  if (std::isnan(seconds)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", seconds * 1000);
  return buf;
}

// Shows only the two largest units, truncated. For example, 90061 s gives "1 d 1 h", 3725 s gives
// "1 h 2 min" and 125 s gives "2 min 5 s".
std::string duration(double seconds) {
  const long s = static_cast<long>(seconds);
  char buf[64];
  if (s >= 86400)
    std::snprintf(buf, sizeof buf, "%ld d %ld h", s / 86400, s % 86400 / 3600);
  else if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld h %ld min", s / 3600, s % 3600 / 60);
  else
    std::snprintf(buf, sizeof buf, "%ld min %ld s", s / 60, s % 60);
  return buf;
}

// Stacked bars, one per minute, oldest left.
std::string chart(const StatusFigures& f) {
  using R = metrics::RecentReplies;
  // The colours are in outcome order (success, refused, error), the same order as the key
  // statusPage draws under the chart.
  static constexpr const char* colours[R::outcomes] = {"#2e7d32", "#ef6c00", "#c62828"};
  constexpr int width = 450, height = 120, bar = width / R::kMinutes;
  // Every bar is scaled against the busiest minute. The floor of 1 keeps an idle period from
  // dividing by zero.
  std::uint64_t top = 1;
  for (const R::Minute& m : f.perMinute) top = std::max<std::uint64_t>(top, m[0] + m[1] + m[2]);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height + 16) +
                    "\" role=\"img\" aria-label=\"requests per minute\">";
  // Each segment is stacked upward from the baseline at y = height. With top 40, a count of 10
  // gives a segment 10*120/40 = 30 pixels tall.
  for (int i = 0; i < R::kMinutes; ++i) {
    double y = height;
    for (int o = 0; o < R::outcomes; ++o) {
      const double h = static_cast<double>(f.perMinute[i][o]) * height / static_cast<double>(top);
      // An outcome with no requests in that minute draws no rect at all.
      if (h <= 0) continue;
      y -= h;
      char rect[160];
      std::snprintf(rect, sizeof rect,
                    "<rect x=\"%d\" y=\"%.1f\" width=\"%d\" height=\"%.1f\" fill=\"%s\"/>",
                    i * bar + 2, y, bar - 4, h, colours[o]);
      svg += rect;
    }
  }
  svg += "<line x1=\"0\" y1=\"" + std::to_string(height) + "\" x2=\"" + std::to_string(width) +
         "\" y2=\"" + std::to_string(height) + "\" stroke=\"#888\"/>";
  svg += "<text x=\"0\" y=\"" + std::to_string(height + 13) +
         "\" font-size=\"11\" fill=\"#555\">-15 min</text><text x=\"" + std::to_string(width) +
         "\" y=\"" + std::to_string(height + 13) +
         "\" font-size=\"11\" fill=\"#555\" text-anchor=\"end\">ahora</text>";
  // The top-left label states the scale: the value of a full-height bar.
  svg += "<text x=\"4\" y=\"12\" font-size=\"11\" fill=\"#555\">" + std::to_string(top) +
         "/min</text></svg>";
  return svg;
}

}  // namespace

StatusFigures collectStatus(std::optional<std::string> notReady, unsigned short restPort) {
  StatusFigures f;
  f.notReady = std::move(notReady);
  f.version = programVersion();
  f.build = buildId();
  f.uptimeSeconds = metrics::uptimeSeconds();
  f.restPort = restPort;
  f.addresses = localIPv4Addresses();
  try {
    const ConnectionSettings s = leerClavesConexion();
    // A Tipo of "0" is the remote connection (rbRemota in the connection dialog), so only then is
    // the server named after the path.
    f.database = s.databasePath() + (s.Tipo == "0" ? " on " + s.Servidor : "");
    // The local code uses the first address found; with no address it gets an empty host.
    f.qrLocal = payloadQR(f.addresses.empty() ? "" : f.addresses.front(), s.PuertoREST);
    f.qrInternet = payloadQR(s.DDNS, s.PuertoREST);
  } catch (const std::exception& e) {
    // A failure here leaves qrLocal and qrInternet empty, so neither renderer shows a code.
    f.database = std::string("settings not readable: ") + e.what();
  }
  f.perMinute = metrics::recentReplies().perMinute(std::chrono::steady_clock::now());

  metrics::ServerMetrics& m = metrics::serverMetrics();
  std::map<std::string, std::uint64_t> byMethod;
  // Requests are counted per label set; these are summed by their first label, the method name.
  for (const auto& [labels, n] : m.requests.samples()) byMethod[labels.at(0)] += n;
  f.busiestMethods.assign(byMethod.begin(), byMethod.end());
  // std::map hands the methods over in alphabetical order. The stable sort by count keeps that
  // order among ties, so {b:7, a:7, c:9} becomes c, a, b.
  std::stable_sort(f.busiestMethods.begin(), f.busiestMethods.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (f.busiestMethods.size() > kBusiestMethods) f.busiestMethods.resize(kBusiestMethods);
  // One snapshot feeds both quantiles, so p50 and p99 describe the same moment.
  const metrics::Histogram::Snapshot latency = m.requestDuration.snapshot();
  f.p50 = metrics::quantile(latency, 0.5);
  f.p99 = metrics::quantile(latency, 0.99);
  f.sessionsOpen = m.sessionsOpen.value();
  f.transactionsHeld = m.transactionsHeld.value();
  f.databaseAttachments = db::openAttachmentCount();
  f.logLines = lastLines(ActivityLog::instance().logFile(), kStatusLogLines);
  return f;
}

int statusApplication(std::string_view query) {
  // Splits the query on '&' and takes the first "app=" pair whose value is in range. For example,
  // "x=1&app=3" gives 3, and "app=9&app=2" gives 2 when 9 is past the list.
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!pair.starts_with("app=")) continue;
    const std::optional<int> n = parseInteger(pair.substr(4));
    if (n && *n >= 0 && *n < static_cast<int>(std::size(aplicaciones))) return *n;
  }
  // No usable pair picks the first application.
  return 0;
}

std::string statusPage(const StatusFigures& f, int aplicacion) {
  // The meta refresh reloads the page every kStatusRefreshSeconds, keeping the query and with it
  // the chosen application.
  std::string page =
      "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"" +
      std::to_string(kStatusRefreshSeconds) +
      "\"><title>srvmovil</title><style>"
      "body{font-family:sans-serif;margin:16px;background:#f4f4f4;color:#222}"
      "h1{font-size:20px;margin:0 0 12px}h2{font-size:15px;margin:0 0 8px}"
      ".grid{display:flex;flex-wrap:wrap;gap:12px}"
      ".card{background:#fff;border-radius:6px;padding:12px;box-shadow:0 1px 2px #0002}"
      ".ok{color:#2e7d32;font-weight:bold}.no{color:#c62828;font-weight:bold}"
      "td{padding:1px 10px 1px 0;vertical-align:top}"
      ".qr{display:inline-block;text-align:center;margin-right:12px;font-size:13px}"
      "pre{font-size:12px;max-height:420px;overflow:auto;margin:0;white-space:pre-wrap}"
      ".key span{display:inline-block;width:10px;height:10px;margin:0 4px 0 10px}"
      "</style></head><body><h1>srvmovil " +
      web::escapeHtml(f.version) +
      "</h1><div class=\"grid\"><div class=\"card\"><h2>Estado</h2><table>";
  // Every text from outside the page (reason, path, version, addresses, methods, log lines) goes
  // through escapeHtml before being inserted.
  page += "<tr><td>Servicio</td><td>" +
          (f.notReady ? "<span class=\"no\">no listo</span>: " + web::escapeHtml(*f.notReady)
                      : std::string("<span class=\"ok\">listo</span>")) +
          "</td></tr>";
  page += "<tr><td>Base de datos</td><td>" + web::escapeHtml(f.database) + "</td></tr>";
  page += "<tr><td>Versión</td><td>" + web::escapeHtml(f.version) + " (build " +
          web::escapeHtml(f.build) + ")</td></tr>";
  page += "<tr><td>En marcha</td><td>" + duration(f.uptimeSeconds) + "</td></tr>";
  page += "<tr><td>Puerto REST</td><td>" + std::to_string(f.restPort) + "</td></tr>";
  std::string addresses;
  for (const std::string& a : f.addresses)
    addresses += (addresses.empty() ? "" : ", ") + web::escapeHtml(a);
  page += "<tr><td>Direcciones</td><td>" + addresses + "</td></tr>";
  page += "<tr><td>Sesiones abiertas</td><td>" + std::to_string(f.sessionsOpen) + "</td></tr>";
  page += "<tr><td>Transacciones entre llamadas</td><td>" + std::to_string(f.transactionsHeld) +
          "</td></tr>";
  page += "<tr><td>Conexiones a la base de datos</td><td>" + std::to_string(f.databaseAttachments) +
          "</td></tr></table></div>";

  // The select reloads the page with ?app=<index>. The options must therefore keep the order of
  // aplicaciones, which statusApplication indexes.
  page +=
      "<div class=\"card\"><h2>QR para la aplicación <select "
      "onchange=\"location.search='?app='+this.selectedIndex\">";
  for (int i = 0; i < static_cast<int>(std::size(aplicaciones)); ++i)
    page += std::string("<option") + (i == aplicacion ? " selected" : "") + ">" +
            web::escapeHtml(aplicaciones[i]) + "</option>";
  page += "</select></h2>";
  const auto code = [&](const char* title, const std::string& payload) {
    // An empty payload (no address, no DDNS or no port) leaves that code out instead of drawing an
    // empty one.
    if (payload.empty()) return;
    const std::string text = payloadAplicacion(payload, aplicacion);
    page += std::string("<div class=\"qr\">") + title + "<br>" + qrSvg(encodeQr(text), 232) +
            "<br><code>" + web::escapeHtml(text) + "</code></div>";
  };
  code("Conexión Local", f.qrLocal);
  code("Conexión por internet", f.qrInternet);
  page += "</div>";

  page += "<div class=\"card\"><h2>Peticiones por minuto (15 min)</h2>" + chart(f) +
          "<div class=\"key\"><span style=\"background:#2e7d32\"></span>correctas"
          "<span style=\"background:#ef6c00\"></span>rechazadas"
          "<span style=\"background:#c62828\"></span>errores</div>"
          "<p>Latencia p50 " +
          milliseconds(f.p50) + ", p99 " + milliseconds(f.p99) +
          "</p><h2>Métodos más llamados</h2><table>";
  for (const auto& [method, n] : f.busiestMethods)
    page += "<tr><td>" + web::escapeHtml(method) + "</td><td>" + std::to_string(n) + "</td></tr>";
  page += "</table></div></div><div class=\"card\" style=\"margin-top:12px\"><h2>Log</h2><pre>";
  for (const std::string& line : f.logLines) page += web::escapeHtml(line) + "\n";
  page += "</pre></div></body></html>\n";
  return page;
}

std::string statusJson(const StatusFigures& f, int aplicacion) {
  json::object o;
  o["ready"] = !f.notReady;
  // "reason" is always present: null when ready, the text when not.
  o["reason"] = f.notReady ? json::value(*f.notReady) : json::value(nullptr);
  o["database"] = f.database;
  o["version"] = f.version;
  o["build"] = f.build;
  o["uptime_seconds"] = f.uptimeSeconds;
  o["rest_port"] = f.restPort;
  o["addresses"] = json::array(f.addresses.begin(), f.addresses.end());
  // aplicacion indexes aplicaciones directly, so it must already be in range, as statusApplication
  // returns it.
  o["application"] = aplicaciones[aplicacion];
  // Empty payloads stay "" rather than receiving the application's suffix.
  o["qr_local"] = f.qrLocal.empty() ? "" : payloadAplicacion(f.qrLocal, aplicacion);
  o["qr_internet"] = f.qrInternet.empty() ? "" : payloadAplicacion(f.qrInternet, aplicacion);
  json::array minutes;
  for (const auto& m : f.perMinute)
    minutes.push_back(json::object{{"success", m[0]}, {"refused", m[1]}, {"error", m[2]}});
  o["requests_per_minute"] = std::move(minutes);
  json::array busiest;
  for (const auto& [method, n] : f.busiestMethods)
    busiest.push_back(json::object{{"method", method}, {"requests", n}});
  o["busiest_methods"] = std::move(busiest);
  // JSON has no NaN, so a latency with no calls behind it is written as null.
  const auto seconds = [](double v) {
    return std::isnan(v) ? json::value(nullptr) : json::value(v);
  };
  o["latency_p50_seconds"] = seconds(f.p50);
  o["latency_p99_seconds"] = seconds(f.p99);
  o["sessions_open"] = f.sessionsOpen;
  o["transactions_held_across_calls"] = f.transactionsHeld;
  o["database_attachments"] = f.databaseAttachments;
  o["log"] = json::array(f.logLines.begin(), f.logLines.end());
  return json::serialize(o) + "\n";
}

}  // namespace zb::rest
